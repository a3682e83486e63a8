#include "platform/ui/Prompt.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

namespace tw {

namespace {

TPrompter* gPrompter = nullptr;

struct ButtonInfo {
  TMsgDlgBtn button;
  QMessageBox::StandardButton qt;
};
constexpr ButtonInfo kButtons[] = {
    {mbYes, QMessageBox::Yes},     {mbNo, QMessageBox::No},       {mbOK, QMessageBox::Ok},
    {mbCancel, QMessageBox::Cancel}, {mbAbort, QMessageBox::Abort}, {mbRetry, QMessageBox::Retry},
    {mbIgnore, QMessageBox::Ignore},
};

TMsgDlgBtn FirstButton(TMsgDlgButtons buttons) {
  for (const ButtonInfo& b : kButtons)
    if (buttons & b.button) return b.button;
  return mbNone;
}

}  // namespace

TModalResult ResultOfButton(TMsgDlgBtn button) {
  switch (button) {
    case mbYes: return mrYes;
    case mbNo: return mrNo;
    case mbOK: return mrOk;
    case mbCancel: return mrCancel;
    case mbAbort: return mrAbort;
    case mbRetry: return mrRetry;
    case mbIgnore: return mrIgnore;
    default: return mrNone;
  }
}

TModalResult TQtPrompter::Ask(const TPromptRequest& request, QWidget* parent) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  switch (request.Type) {
    case TMsgDlgType::mtWarning: icon = QMessageBox::Warning; title = "Warning"; break;
    case TMsgDlgType::mtError: icon = QMessageBox::Critical; title = "Error"; break;
    case TMsgDlgType::mtInformation: icon = QMessageBox::Information; title = "Information"; break;
    case TMsgDlgType::mtConfirmation: icon = QMessageBox::Question; title = "Confirm"; break;
    case TMsgDlgType::mtCustom: break;
  }
  QMessageBox box(icon, title, QString::fromStdString(request.Text), QMessageBox::NoButton, parent);
  TMsgDlgButtons buttons = request.Buttons ? request.Buttons : TMsgDlgButtons{mbOK};
  for (const ButtonInfo& b : kButtons)
    if (buttons & b.button) box.addButton(b.qt);
  TMsgDlgBtn def = request.DefaultButton != mbNone && (buttons & request.DefaultButton) ? request.DefaultButton
                                                                                         : FirstButton(buttons);
  for (const ButtonInfo& b : kButtons)
    if (b.button == def) box.setDefaultButton(b.qt);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (const ButtonInfo& b : kButtons)
    if (clicked && clicked == box.button(b.qt)) return ResultOfButton(b.button);
  // closed with Escape or the title bar: Cancel when offered, else the only answer
  if (buttons & mbCancel) return mrCancel;
  if (buttons & mbNo) return mrNo;
  return ResultOfButton(FirstButton(buttons));
}

TModalResult TScriptedPrompter::Ask(const TPromptRequest& request, QWidget*) {
  fRequests.push_back(request);
  if (!fReplies.empty()) {
    TModalResult r = fReplies.front();
    fReplies.pop_front();
    return r;
  }
  if (request.DefaultButton != mbNone && (request.Buttons & request.DefaultButton))
    return ResultOfButton(request.DefaultButton);
  for (TMsgDlgBtn b : {mbOK, mbYes, mbNo, mbCancel})
    if (request.Buttons & b) return ResultOfButton(b);
  return mrOk;
}

std::vector<std::string> TScriptedPrompter::Texts() const {
  std::vector<std::string> out;
  for (const TPromptRequest& r : fRequests) out.push_back(r.Text);
  return out;
}

TPrompter& Prompter() {
  static TQtPrompter qtPrompter;
  return gPrompter ? *gPrompter : qtPrompter;
}

void SetPrompter(TPrompter* prompter) { gPrompter = prompter; }

TScopedPrompter::TScopedPrompter(TPrompter* prompter) : fPrevious(gPrompter) { gPrompter = prompter; }
TScopedPrompter::~TScopedPrompter() { gPrompter = fPrevious; }

TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent,
                        TMsgDlgBtn defaultButton) {
  TPromptRequest r;
  r.Type = type;
  r.Text = text;
  r.Buttons = buttons;
  r.DefaultButton = defaultButton;
  return Prompter().Ask(r, parent);
}

void ShowMessage(const std::string& text, QWidget* parent) {
  MessageDlg(text, TMsgDlgType::mtCustom, mbOK, parent);
}

}  // namespace tw
