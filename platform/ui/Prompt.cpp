/*
 * Puts up message boxes and turns the chosen button into a result, either by waiting for it or
 * through a callback. The free functions pack their arguments into a request and hand it to the
 * installed prompter, which is the Qt one unless another is set. The Qt prompter builds and reads
 * its boxes with the same helpers on both paths. The scripted one records the request, then
 * answers from its queue or from the request's buttons.
 */
#include "platform/ui/Prompt.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <algorithm>
#include <memory>

namespace tw {

namespace {

TPrompter* gPrompter = nullptr;

struct ButtonInfo {
  TMsgDlgBtn button;
  QMessageBox::StandardButton qt;
};
// The order counts: FirstButton takes the first match from the top, so a box with OK and Cancel
// gets OK as its fallback default.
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

namespace {

// Windows narrower than this get boxes as wide as their text needs.
constexpr int kNarrowestFittedWindow = 240;

// The lines of text broken at blanks so that none is wider than width; a
// word wider than a line (a path) is cut after a '/', or else where it
// must be.
QString WrapText(const QString& text, const QFontMetrics& fm, int width) {
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QString line;
    for (QString word : paragraph.split(QLatin1Char(' '))) {
      // Each pass cuts at least one character off the word and a single character is left alone,
      // so the loop ends even when width is less than one letter.
      while (word.size() > 1 && fm.horizontalAdvance(word) > width) {
        int cut = static_cast<int>(word.size()) - 1;
        while (cut > 1 && fm.horizontalAdvance(word.left(cut)) > width) --cut;
        // Looks back for a slash within the part that fits: for "/music/rock" with cut 8 the slash
        // at 6 moves the cut to 7, giving "/music/". A slash at 0 is passed over, as it would
        // leave a piece of "/" alone.
        const auto slash = word.lastIndexOf(QLatin1Char('/'), cut - 1);
        if (slash > 0) cut = static_cast<int>(slash) + 1;
        // The words gathered so far go out before the pieces of the long word, or the text would
        // change its order.
        if (!line.isEmpty()) out << line;
        line.clear();
        out << word.left(cut);
        word = word.mid(cut);
      }
      // An empty line takes the word without a blank, so blanks at the start of a paragraph are
      // dropped.
      const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
      if (!line.isEmpty() && fm.horizontalAdvance(longer) > width) {
        out << line;
        line = word;
      } else {
        line = longer;
      }
    }
    // Runs for an empty paragraph too, which keeps the blank lines of the text.
    out << line;
  }
  return out.join(QLatin1Char('\n'));
}

// A box is not wider than the window it belongs to: a plain text longer
// than the window allows is broken into lines that fit.
void FitTextToWindow(QMessageBox& box, QWidget* parent) {
  QWidget* window = parent ? parent->window() : nullptr;
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  // The label is found by Qt's internal object name; if that finds nothing, the box keeps Qt's own
  // layout. Rich text is left alone because a break could fall inside a tag.
  if (!window || !label || window->width() < kNarrowestFittedWindow || Qt::mightBeRichText(box.text())) return;
  // With wrapping off, the label's size hint gives the width of its longest line, which the
  // measurements below rely on.
  label->setWordWrap(false);
  // What the box needs beside its text: the icon, the margins, the spacing.
  const int chrome = box.layout() ? box.layout()->totalMinimumSize().width() - label->minimumSizeHint().width() : 0;
  // Qt breaks a text that is wider than half the screen (at most 500) at its
  // own width; the lines made here stay below that too.
  int room = window->width();
  if (const QScreen* screen = window->screen()) room = std::min(room, std::min(screen->availableGeometry().width() / 2, 500));
  // With a window of 400, a wide screen and 90 for the rest of the box, 302 pixels are left for
  // the text.
  const int width = room - std::max(chrome, 0) - 8;
  const QFontMetrics fm(label->font());
  if (width <= 0 || label->minimumSizeHint().width() <= width) return;
  box.setText(WrapText(box.text(), fm, width));
}

// A box for the request; buttons gets the buttons it offers.
std::unique_ptr<QMessageBox> BuildBox(const TPromptRequest& request, QWidget* parent, TMsgDlgButtons& buttons) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  switch (request.Type) {
    case TMsgDlgType::mtWarning: icon = QMessageBox::Warning; title = "Warning"; break;
    case TMsgDlgType::mtError: icon = QMessageBox::Critical; title = "Error"; break;
    case TMsgDlgType::mtInformation: icon = QMessageBox::Information; title = "Information"; break;
    case TMsgDlgType::mtConfirmation: icon = QMessageBox::Question; title = "Confirm"; break;
    case TMsgDlgType::mtCustom: break;
  }
  auto box = std::make_unique<QMessageBox>(icon, title, QString::fromStdString(request.Text), QMessageBox::NoButton,
                                           parent);
  // An empty set becomes OK, so that the box has a button to close it with. The caller gets the
  // set really used, which ResultOf needs later.
  buttons = request.Buttons ? request.Buttons : TMsgDlgButtons{mbOK};
  for (const ButtonInfo& b : kButtons)
    if (buttons & b.button) box->addButton(b.qt);
  // A default that the box does not offer is ignored in favour of the first offered button.
  TMsgDlgBtn def = request.DefaultButton != mbNone && (buttons & request.DefaultButton) ? request.DefaultButton
                                                                                         : FirstButton(buttons);
  for (const ButtonInfo& b : kButtons)
    if (b.button == def) box->setDefaultButton(b.qt);
  // Comes after the buttons and the icon are in place, since the layout is measured with them.
  FitTextToWindow(*box, parent);
  return box;
}

// The answer of a closed box.
TModalResult ResultOf(QMessageBox& box, TMsgDlgButtons buttons) {
  QAbstractButton* clicked = box.clickedButton();
  // button() gives null for a button the box lacks, so a null clicked must not be compared, or it
  // would match the first absent one.
  for (const ButtonInfo& b : kButtons)
    if (clicked && clicked == box.button(b.qt)) return ResultOfButton(b.button);
  // closed with Escape or the title bar: Cancel when offered, else the only answer
  if (buttons & mbCancel) return mrCancel;
  // No goes before the first button: without a clicked button, a Yes/No box gives mrNo, where
  // FirstButton would lead to mrYes.
  if (buttons & mbNo) return mrNo;
  return ResultOfButton(FirstButton(buttons));
}

}  // namespace

TModalResult TQtPrompter::Ask(const TPromptRequest& request, QWidget* parent) {
  TMsgDlgButtons buttons = 0;
  std::unique_ptr<QMessageBox> box = BuildBox(request, parent, buttons);
  // Runs an event loop of its own, so timers and posted calls still run before Ask returns.
  box->exec();
  return ResultOf(*box, buttons);
}

TQtPrompter::~TQtPrompter() {
  // Boxes still open answer nobody once their prompter is gone.
  if (!QCoreApplication::instance()) return;
  for (QPointer<QMessageBox>& box : fOpen)
    if (box) {
      // The handler captures this prompter, so it is cut off before the deferred delete; a box
      // closing in between would otherwise reach a destroyed list.
      QObject::disconnect(box.data(), &QMessageBox::finished, nullptr, nullptr);
      box->deleteLater();
    }
}

void TQtPrompter::Show(const TPromptRequest& request, QWidget* parent, TPromptAnswer answer) {
  TMsgDlgButtons buttons = 0;
  // Ownership leaves the unique_ptr here: the box is freed by the handler below, or by its parent
  // if that goes first.
  QMessageBox* box = BuildBox(request, parent, buttons).release();
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  fOpen.emplace_back(box);
  // The box is also the context of the connection, so the handler goes away with it.
  QObject::connect(box, &QMessageBox::finished, box, [this, box, buttons, answer = std::move(answer)](int) {
    const TModalResult result = ResultOf(*box, buttons);
    // The box leaves the list before the answer runs, so an answer that calls OpenBoxes or shows
    // another box finds the list up to date. Entries whose box a parent has destroyed are swept
    // out too.
    fOpen.remove_if([box](const QPointer<QMessageBox>& p) { return !p || p.data() == box; });
    // Deferred because the box is still emitting finished at this point.
    box->deleteLater();
    if (!answer) return;
    try {
      answer(result);
    } catch (...) {
      // An answer's failure stays with the answer; the box is gone either way.
    }
  });
  box->show();
}

std::vector<QMessageBox*> TQtPrompter::OpenBoxes() const {
  std::vector<QMessageBox*> out;
  for (const QPointer<QMessageBox>& box : fOpen)
    if (box) out.push_back(box.data());
  return out;
}

TModalResult TScriptedPrompter::Answer(const TPromptRequest& request) {
  // A queued reply wins without a check against the buttons offered, so a test can also give a
  // result the box has no button for.
  if (!fReplies.empty()) {
    TModalResult r = fReplies.front();
    fReplies.pop_front();
    return r;
  }
  if (request.DefaultButton != mbNone && (request.Buttons & request.DefaultButton))
    return ResultOfButton(request.DefaultButton);
  for (TMsgDlgBtn b : {mbOK, mbYes, mbNo, mbCancel})
    if (request.Buttons & b) return ResultOfButton(b);
  // Reached when the box offers only Abort, Retry or Ignore, or nothing, and has no usable
  // default.
  return mrOk;
}

TModalResult TScriptedPrompter::Ask(const TPromptRequest& request, QWidget*) {
  fRequests.push_back(request);
  fWaited.push_back(true);
  return Answer(request);
}

void TScriptedPrompter::Show(const TPromptRequest& request, QWidget*, TPromptAnswer answer) {
  // Both lists grow together, here and in Ask, so that Waited(i) speaks of Requests()[i].
  // Recording comes before the answer, whose callback may ask again.
  fRequests.push_back(request);
  fWaited.push_back(false);
  if (fHoldShown) {
    fHeld.emplace_back(request, std::move(answer));
    return;
  }
  const TModalResult result = Answer(request);
  if (answer) answer(result);
}

size_t TScriptedPrompter::AnswerHeld() {
  size_t n = 0;
  while (!fHeld.empty()) {
    // Taken out of the queue before the callback runs, as the callback may show and hold another
    // box. Such a box joins the end and is answered and counted in this same call.
    auto [request, answer] = std::move(fHeld.front());
    fHeld.pop_front();
    // The reply is drawn now and not at Show, so a test may queue it while the box is held.
    const TModalResult result = Answer(request);
    if (answer) answer(result);
    ++n;
  }
  return n;
}

std::vector<std::string> TScriptedPrompter::Texts() const {
  std::vector<std::string> out;
  for (const TPromptRequest& r : fRequests) out.push_back(r.Text);
  return out;
}

TPrompter& Prompter() {
  // Built at the first call and kept until the process ends, even while another prompter is
  // installed.
  static TQtPrompter qtPrompter;
  return gPrompter ? *gPrompter : qtPrompter;
}

void SetPrompter(TPrompter* prompter) { gPrompter = prompter; }

// Remembers the prompter in place, so scopes can nest; they must end in the reverse order of their
// start.
TScopedPrompter::TScopedPrompter(TPrompter* prompter) : fPrevious(gPrompter) { gPrompter = prompter; }
TScopedPrompter::~TScopedPrompter() { gPrompter = fPrevious; }

namespace {

TPromptRequest RequestOf(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, TMsgDlgBtn defaultButton) {
  TPromptRequest r;
  r.Type = type;
  r.Text = text;
  r.Buttons = buttons;
  r.DefaultButton = defaultButton;
  return r;
}

}  // namespace

TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent,
                        TMsgDlgBtn defaultButton) {
  return Prompter().Ask(RequestOf(text, type, buttons, defaultButton), parent);
}

void ShowMessage(const std::string& text, QWidget* parent) {
  // The custom type gives a box without icon or title.
  MessageDlg(text, TMsgDlgType::mtCustom, mbOK, parent);
}

void MessageDlgShow(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent,
                    TMsgDlgBtn defaultButton, TPromptAnswer answer) {
  Prompter().Show(RequestOf(text, type, buttons, defaultButton), parent, std::move(answer));
}

}  // namespace tw
