#pragma once
// Helpers for tests of forms: one QApplication on the offscreen platform
// (unless QT_QPA_PLATFORM says otherwise), and screenshots of widgets.
#include <functional>
#include <string>

class QApplication;
class QWidget;

namespace tw {

// Creates the process's QApplication once; it lives until the process ends.
QApplication* EnsureTestApplication();

// Runs the event loop until pred holds; false after ms.
bool PumpUntil(const std::function<bool()>& pred, int ms = 30000);

// Saves the widget as it is drawn into dir/name.png (the folder is created);
// returns the file path, or an empty text when it could not be written.
std::string SaveScreenshot(QWidget& widget, const std::string& name, const std::string& dir);

}  // namespace tw
