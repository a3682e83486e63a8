/*
 * Puts up both message boxes through one dialog call, with just the icon differing, and joins a
 * message with its reason.
 */
#include "clipdeck/ui/ShowMessagePrompt.h"

#include "platform/ui/Prompt.h"

namespace tw {

void ShowInfoMessage(const std::string& message, QWidget* parent) {
  MessageDlgShow(message, TMsgDlgType::mtInformation, mbOKCancel, parent, mbOK, nullptr);
}

void ShowErrorMessage(const std::string& message, QWidget* parent) {
  MessageDlgShow(message, TMsgDlgType::mtWarning, mbOKCancel, parent, mbOK, nullptr);
}

// Without a reason no line break is added.
std::string WithReason(const std::string& message, const std::string& reason) {
  return reason.empty() ? message : message + "\n" + reason;
}

}  // namespace tw
