#pragma once
// Message boxes and questions. Every form asks through the prompter that is
// installed; the program uses Qt message boxes, tests install a scripted
// prompter that records each request and answers from a queue.
//
// Ask shows a box modally and returns its answer. Show puts a box up without
// waiting and returns at once; the answer arrives later through a callback
// on the user-interface thread, when the box closes. A box shown for a
// parent closes with that parent, and then no answer comes.
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <QPointer>

class QMessageBox;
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

// The answer to a box shown without waiting; may be empty.
using TPromptAnswer = std::function<void(TModalResult result)>;

class TPrompter {
 public:
  virtual ~TPrompter() = default;
  // Shows the box modally and returns the result of the chosen button.
  virtual TModalResult Ask(const TPromptRequest& request, QWidget* parent) = 0;
  // Shows the box without waiting; answer gets the result when it closes.
  virtual void Show(const TPromptRequest& request, QWidget* parent, TPromptAnswer answer) = 0;
};

// Qt message boxes. Boxes shown without waiting are window-modal over their
// parent (application-modal without one) and freed once they have answered.
class TQtPrompter final : public TPrompter {
 public:
  TQtPrompter() = default;
  ~TQtPrompter() override;
  TQtPrompter(const TQtPrompter&) = delete;
  TQtPrompter& operator=(const TQtPrompter&) = delete;
  TModalResult Ask(const TPromptRequest& request, QWidget* parent) override;
  void Show(const TPromptRequest& request, QWidget* parent, TPromptAnswer answer) override;
  // The boxes shown without waiting that are still open.
  std::vector<QMessageBox*> OpenBoxes() const;

 private:
  std::list<QPointer<QMessageBox>> fOpen;
};

// Answers from a queue and records every request, in order, whether asked
// or shown. With the queue empty it answers the default button, or else the
// first of OK, Yes, No, Cancel that the box offers. A box shown without
// waiting gets its answer at once inside Show, or, with SetHoldShown(true),
// only when the test calls AnswerHeld.
class TScriptedPrompter final : public TPrompter {
 public:
  TModalResult Ask(const TPromptRequest& request, QWidget* parent) override;
  void Show(const TPromptRequest& request, QWidget* parent, TPromptAnswer answer) override;
  void Reply(TModalResult result) { fReplies.push_back(result); }
  const std::vector<TPromptRequest>& Requests() const { return fRequests; }
  // Whether request i was asked modally (false: shown without waiting).
  bool Waited(size_t i) const { return i < fWaited.size() && fWaited[i]; }
  // The texts asked so far.
  std::vector<std::string> Texts() const;
  void Clear() { fRequests.clear(); fWaited.clear(); fReplies.clear(); fHeld.clear(); }

  void SetHoldShown(bool hold) { fHoldShown = hold; }
  size_t HeldCount() const { return fHeld.size(); }
  // Answers the held boxes in the order shown; the number answered.
  size_t AnswerHeld();

 private:
  TModalResult Answer(const TPromptRequest& request);

  std::deque<TModalResult> fReplies;
  std::vector<TPromptRequest> fRequests;
  std::vector<bool> fWaited;
  bool fHoldShown = false;
  std::deque<std::pair<TPromptRequest, TPromptAnswer>> fHeld;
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
// Shows the box without waiting through the installed prompter.
void MessageDlgShow(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent,
                    TMsgDlgBtn defaultButton, TPromptAnswer answer);

}  // namespace tw
