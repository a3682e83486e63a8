#pragma once
// The two message boxes through which every window of the player reports to
// the user: OK and Cancel, OK the default, shown without waiting (the call
// returns at once and the answer is not used). User-interface thread only.
#include <string>

class QWidget;

namespace tw {

// The information icon.
void ShowInfoMessage(const std::string& message, QWidget* parent = nullptr);
// The warning icon.
void ShowErrorMessage(const std::string& message, QWidget* parent = nullptr);
// The message and, on a line of its own, the reason when there is one.
std::string WithReason(const std::string& message, const std::string& reason);

}  // namespace tw
