// The player's two message prompts return at once, through the prompter.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/ui/ShowMessagePrompt.h"

namespace tw {

TEST(ShowMessagePromptTest, InfoAndErrorBoxesAreShownWithoutWaiting) {
  TScriptedPrompter prompter;
  prompter.SetHoldShown(true);
  {
    TScopedPrompter installed(&prompter);
    ShowInfoMessage("Delete operation completed.");
    ShowErrorMessage("Unable to read channel information from server");
  }
  ASSERT_EQ(prompter.Requests().size(), 2u);
  EXPECT_EQ(prompter.HeldCount(), 2u);  // both calls came back before any answer
  const TPromptRequest& info = prompter.Requests()[0];
  const TPromptRequest& error = prompter.Requests()[1];
  EXPECT_EQ(info.Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(error.Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(error.Text, "Unable to read channel information from server");
  for (const TPromptRequest* r : {&info, &error}) {
    EXPECT_EQ(r->Buttons, mbOKCancel);
    EXPECT_EQ(r->DefaultButton, mbOK);
  }
  EXPECT_FALSE(prompter.Waited(0));
  EXPECT_FALSE(prompter.Waited(1));
  EXPECT_EQ(prompter.AnswerHeld(), 2u);  // the answers go nowhere

  // The Qt boxes: the call returns with the box still up.
  EnsureTestApplication();
  TQtPrompter qt;
  TScopedPrompter installed(&qt);
  ShowErrorMessage("Please add a server connection");
  ASSERT_EQ(qt.OpenBoxes().size(), 1u);
  QMessageBox* box = qt.OpenBoxes()[0];
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Ok));
  SaveScreenshot(*box, "player-error-message", TW_SCREENSHOT_DIR);
  box->button(QMessageBox::Cancel)->click();
  QApplication::processEvents();
  EXPECT_TRUE(qt.OpenBoxes().empty());
}

}  // namespace tw
