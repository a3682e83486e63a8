#pragma once
// Message boxes and questions. Every form asks through the prompter that is
// installed; the program uses Qt message boxes, tests install a scripted
// prompter that records each request and answers from a queue.
#include <deque>
#include <string>
#include <vector>

class QWidget;

namespace tw {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn : unsigned {
  mbNone = 0,
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
};
using TMsgDlgButtons = unsigned;
inline constexpr TMsgDlgButtons mbOKCancel = mbOK | mbCancel;
inline constexpr TMsgDlgButtons mbYesNoCancel = mbYes | mbNo | mbCancel;

// The result of a modal form or a message box.
enum TModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
};

// The result a button gives.
TModalResult ResultOfButton(TMsgDlgBtn button);

struct TPromptRequest {
  TMsgDlgType Type = TMsgDlgType::mtInformation;
  std::string Text;
  TMsgDlgButtons Buttons = mbOK;
  TMsgDlgBtn DefaultButton = mbNone;  // mbNone: the first button
};

class TPrompter {
 public:
  virtual ~TPrompter() = default;
  // Shows the box modally and returns the result of the chosen button.
  virtual TModalResult Ask(const TPromptRequest& request, QWidget* parent) = 0;
};

// Qt message boxes.
class TQtPrompter final : public TPrompter {
 public:
  TModalResult Ask(const TPromptRequest& request, QWidget* parent) override;
};

// Answers from a queue and records every request. With the queue empty it
// answers the default button, or else the first of OK, Yes, No, Cancel that
// the box offers.
class TScriptedPrompter final : public TPrompter {
 public:
  TModalResult Ask(const TPromptRequest& request, QWidget* parent) override;
  void Reply(TModalResult result) { fReplies.push_back(result); }
  const std::vector<TPromptRequest>& Requests() const { return fRequests; }
  // The texts asked so far.
  std::vector<std::string> Texts() const;
  void Clear() { fRequests.clear(); fReplies.clear(); }

 private:
  std::deque<TModalResult> fReplies;
  std::vector<TPromptRequest> fRequests;
};

// The installed prompter (a TQtPrompter unless one is set).
TPrompter& Prompter();
// Installs a prompter (not owned); nullptr restores the Qt boxes.
void SetPrompter(TPrompter* prompter);

// Installs a prompter for the life of a scope.
class TScopedPrompter {
 public:
  explicit TScopedPrompter(TPrompter* prompter);
  ~TScopedPrompter();
  TScopedPrompter(const TScopedPrompter&) = delete;
  TScopedPrompter& operator=(const TScopedPrompter&) = delete;

 private:
  TPrompter* fPrevious;
};

// Shortcuts through the installed prompter.
TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent = nullptr,
                        TMsgDlgBtn defaultButton = mbNone);
void ShowMessage(const std::string& text, QWidget* parent = nullptr);

}  // namespace tw
