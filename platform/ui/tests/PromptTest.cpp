// Boxes shown without waiting: the Qt boxes answer through their callback
// when they close, the scripted prompter records and answers them.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

void FlushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TPromptRequest Question() {
  TPromptRequest r;
  r.Type = TMsgDlgType::mtConfirmation;
  r.Text = "Delete connection (10.0.0.2:5501)?";
  r.Buttons = mbYes | mbNo;
  r.DefaultButton = mbNo;
  return r;
}

}  // namespace

TEST(PromptTest, QtBoxShownWithoutWaitingAnswersWhenItCloses) {
  EnsureTestApplication();
  QWidget window;
  window.resize(400, 300);
  window.show();
  TQtPrompter prompter;
  std::optional<TModalResult> answer;
  prompter.Show(Question(), &window, [&](TModalResult r) { answer = r; });
  // Back at once, with the box up and no answer yet.
  EXPECT_FALSE(answer);
  ASSERT_EQ(prompter.OpenBoxes().size(), 1u);
  QMessageBox* box = prompter.OpenBoxes()[0];
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->icon(), QMessageBox::Question);
  EXPECT_EQ(box->text().toStdString(), "Delete connection (10.0.0.2:5501)?");
  EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
  EXPECT_NE(box->button(QMessageBox::Yes), nullptr);
  EXPECT_EQ(box->button(QMessageBox::Ok), nullptr);
  EXPECT_FALSE(SaveScreenshot(*box, "prompt-shown-without-waiting", TW_SCREENSHOT_DIR).empty());

  box->button(QMessageBox::Yes)->click();
  QApplication::processEvents();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, mrYes);
  EXPECT_TRUE(prompter.OpenBoxes().empty());
  QPointer<QMessageBox> gone(box);
  FlushDeletes();
  EXPECT_TRUE(gone.isNull());

  // Escape gives No for a Yes/No box; two boxes at once answer each their own.
  std::vector<std::pair<int, TModalResult>> answers;
  TPromptRequest info;
  info.Text = "Delete operation completed.";
  info.Buttons = mbOKCancel;
  prompter.Show(Question(), &window, [&](TModalResult r) { answers.emplace_back(1, r); });
  prompter.Show(info, &window, [&](TModalResult r) { answers.emplace_back(2, r); });
  ASSERT_EQ(prompter.OpenBoxes().size(), 2u);
  prompter.OpenBoxes()[1]->button(QMessageBox::Ok)->click();
  QTest::keyClick(prompter.OpenBoxes()[0], Qt::Key_Escape);
  QApplication::processEvents();
  FlushDeletes();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(2, mrOk));
  EXPECT_EQ(answers[1], std::make_pair(1, mrNo));
}

// A plain text longer than its window allows is broken into lines (a path
// after a '/'), so that the box is no wider than the window; the words stay
// as they were. Texts that fit, boxes without a window, windows too narrow
// for a box and rich texts are left as they are.
TEST(PromptTest, QtBoxIsNoWiderThanItsWindow) {
  EnsureTestApplication();
  const std::string longText =
      "No update share is set. The update check needs the share's Address, UserId and Password in the section "
      "[Software/Tapewarden/Trialbench/UpdateShare] of "
      "/home/somebody/a-rather-long-folder-name/and-a-second-one-below-it/.system/trialbench-private.txt.";
  struct Case {
    const char* name;
    int windowWidth;  // 0: no window
    std::string text;
    bool broken;
  } cases[] = {
      {"long text, 440 window", 440, longText, true},
      {"long text, 300 window", 300, longText, true},
      {"short text", 300, "Command already in progress!", false},
      {"no window", 0, longText, false},
      {"window narrower than a box", 200, longText, false},
      {"rich text", 300, "<b>Bold</b> " + longText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(std::max(c.windowWidth, 1), 300);
    window.show();
    TQtPrompter prompter;
    TPromptRequest r;
    r.Text = c.text;
    prompter.Show(r, c.windowWidth ? &window : nullptr, nullptr);
    ASSERT_EQ(prompter.OpenBoxes().size(), 1u);
    QMessageBox& box = *prompter.OpenBoxes()[0];
    QApplication::processEvents();
    const std::string shown = box.text().toStdString();
    EXPECT_EQ(shown.find('\n') != std::string::npos, c.broken) << shown;
    std::string joined;  // the lines joined again: a break stood for a blank, or cut a word after '/'
    for (size_t i = 0; i < shown.size(); ++i)
      joined += shown[i] != '\n' ? std::string(1, shown[i]) : shown[i - 1] == '/' ? std::string() : std::string(" ");
    EXPECT_EQ(joined, c.text);
    if (c.broken) {
      EXPECT_LE(box.width(), c.windowWidth);
      if (c.windowWidth == 440) SaveScreenshot(box, "prompt-fits-its-window", TW_SCREENSHOT_DIR);
    }
    box.button(QMessageBox::Ok)->click();
    QApplication::processEvents();
  }
}

TEST(PromptTest, QtBoxClosesWithItsParentWithoutAnAnswer) {
  EnsureTestApplication();
  TQtPrompter prompter;
  bool answered = false;
  auto window = std::make_unique<QWidget>();
  window->show();
  prompter.Show(Question(), window.get(), [&](TModalResult) { answered = true; });
  ASSERT_EQ(prompter.OpenBoxes().size(), 1u);
  window.reset();
  QApplication::processEvents();
  EXPECT_FALSE(answered);
  EXPECT_TRUE(prompter.OpenBoxes().empty());

  // An answer that throws does not leave the slot.
  prompter.Show(Question(), nullptr, [](TModalResult) { throw std::runtime_error("answer failed"); });
  ASSERT_EQ(prompter.OpenBoxes().size(), 1u);
  EXPECT_EQ(prompter.OpenBoxes()[0]->windowModality(), Qt::ApplicationModal);
  prompter.OpenBoxes()[0]->button(QMessageBox::Yes)->click();
  QApplication::processEvents();
  FlushDeletes();
  EXPECT_TRUE(prompter.OpenBoxes().empty());
}

TEST(PromptTest, ScriptedPrompterRecordsBoxesShownWithoutWaiting) {
  TScriptedPrompter prompter;
  TScopedPrompter installed(&prompter);
  std::vector<TModalResult> answers;
  auto record = [&](TModalResult r) { answers.push_back(r); };

  // At once: the default button, then the queued replies.
  MessageDlgShow("first", TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr, mbNo, record);
  prompter.Reply(mrYes);
  MessageDlgShow("second", TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr, mbNo, record);
  EXPECT_EQ(MessageDlg("asked", TMsgDlgType::mtWarning, mbOK), mrOk);
  EXPECT_EQ(answers, (std::vector<TModalResult>{mrNo, mrYes}));
  EXPECT_EQ(prompter.Texts(), (std::vector<std::string>{"first", "second", "asked"}));
  EXPECT_FALSE(prompter.Waited(0));
  EXPECT_FALSE(prompter.Waited(1));
  EXPECT_TRUE(prompter.Waited(2));
  EXPECT_EQ(prompter.Requests()[0].DefaultButton, mbNo);

  // Held: no answer until the test gives them, in the order shown.
  answers.clear();
  prompter.SetHoldShown(true);
  prompter.Reply(mrCancel);
  MessageDlgShow("held 1", TMsgDlgType::mtInformation, mbOKCancel, nullptr, mbOK, record);
  MessageDlgShow("held 2", TMsgDlgType::mtInformation, mbOKCancel, nullptr, mbOK, nullptr);
  MessageDlgShow("held 3", TMsgDlgType::mtInformation, mbOKCancel, nullptr, mbOK, record);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(prompter.HeldCount(), 3u);
  EXPECT_EQ(prompter.AnswerHeld(), 3u);
  EXPECT_EQ(answers, (std::vector<TModalResult>{mrCancel, mrOk}));
  EXPECT_EQ(prompter.HeldCount(), 0u);
}

}  // namespace tw
