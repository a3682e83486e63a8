// Boxes shown without waiting: the Qt boxes answer through their callback
// when they close, the scripted prompter records and answers them.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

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
