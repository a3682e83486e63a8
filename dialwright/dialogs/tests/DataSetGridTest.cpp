#include <QApplication>
#include <QHeaderView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "dialwright/dialogs/DataSetGrid.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

// A small table with a display and an entry handler on "Input", as the
// setup grids use them: shown as "Input n", entered as a text ending in n.
class DataSetGridTest : public ::testing::Test {
 protected:
  // The records start out of order: stored 2, 0, 1 are shown as "Input 3", "Input 1", "Input 2",
  // so a sort on either column changes the rows.
  void SetUp() override {
    EnsureTestApplication();
    Load({"Input:N,Name:S:20", "2,b", "0,a", "1,c"});
    TDataGridColumn input = IntegerTextColumn(
        "Input", 90, [](int32_t v) { return "Input " + std::to_string(v + 1); },
        [](std::string_view text) -> std::optional<int32_t> {
          bool ok = false;
          // Takes what follows the last space: "Input 3" gives 3 and is stored as 2. Without a
          // space the whole text is tried, so "Input" fails in toInt and the nullopt leaves the
          // old value in place.
          int n = QString::fromUtf8(text.data(), static_cast<int>(text.size())).section(' ', -1).toInt(&ok);
          if (!ok) return std::nullopt;
          return n - 1;
        });
    input.PickList = {"Input 1", "Input 2", "Input 3"};
    TDataGridColumn name;
    name.FieldName = "Name";
    model.SetColumns({input, name});
  }

  void Load(const std::vector<std::string>& lines) {
    ds.LoadFromList(lines);
    model.Refresh();
  }

  std::vector<std::string> Lines() const { return ds.SaveToList(); }

  // Declaration order matters: the model keeps the address of the data set and the scope that of
  // the prompter, so each must be built before its user and destroyed after it.
  TCsvDataSet ds;
  TCsvDataSetModel model{&ds};
  TScriptedPrompter prompts;
  TScopedPrompter scope{&prompts};
};

TEST_F(DataSetGridTest, ShowsRowsThroughTheDisplayHandler) {
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.CellText(0, 0), "Input 3");
  EXPECT_EQ(model.CellText(1, 0), "Input 1");
  EXPECT_EQ(model.CellText(2, 1), "c");
  EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Input");
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Name");
  EXPECT_EQ(model.CurrentRow(), 0);
}

TEST_F(DataSetGridTest, EditStaysPendingUntilTheRowIsLeft) {
  ASSERT_TRUE(model.SetCellText(1, 0, "Input 3"));
  EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
  EXPECT_EQ(model.CellText(1, 0), "Input 3");   // the edit buffer is shown
  EXPECT_EQ(Lines()[2], "0,a");                 // not yet in the table
  // The edit is on row 1, so going to row 0 leaves that row and posts it: "Input 3" is stored as
  // 2.
  model.SetCurrentRow(0);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Lines()[2], "2,a");
}

TEST_F(DataSetGridTest, TextTheHandlerRefusesLeavesTheValue) {
  // The call still returns true when the handler refuses the text; the refusal shows in
  // RowModified, and the Post that follows writes nothing new.
  ASSERT_TRUE(model.SetCellText(0, 0, "Input"));
  EXPECT_FALSE(model.RowModified());
  model.Post();
  EXPECT_EQ(Lines()[1], "2,b");
}

TEST_F(DataSetGridTest, CancelDropsTheEdit) {
  model.SetCellText(2, 1, "zzz");
  model.Cancel();
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(model.CellText(2, 1), "c");
  EXPECT_EQ(Lines().size(), 4u);
}

TEST_F(DataSetGridTest, MovingPastTheLastRowAppends) {
  model.SetCurrentRow(2);
  model.SetCurrentRow(3);  // one past the last record
  ASSERT_EQ(ds.State(), TDataSetState::dsInsert);
  // The row being inserted counts as a grid row before it is posted.
  EXPECT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.CurrentRow(), 3);
  model.SetCellText(3, 0, "Input 2");
  model.SetCellText(3, 1, "d");
  model.SetCurrentRow(0);  // leaving the new row posts it
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Input:N,Name:S:20", "2,b", "0,a", "1,c", "1,d"}));
}

TEST_F(DataSetGridTest, AnUntouchedNewRowIsDroppedWhenLeft) {
  model.Append();
  ASSERT_EQ(model.rowCount(), 4);
  // Leaving an insert posts it only if something was entered; here the row vanishes, no blank
  // record is saved, and the move to row 1 still takes place.
  model.SetCurrentRow(1);
  EXPECT_EQ(model.rowCount(), 3);
  EXPECT_EQ(Lines().size(), 4u);
  EXPECT_EQ(model.CurrentRow(), 1);
}

TEST_F(DataSetGridTest, DeleteAsksFirst) {
  model.SetCurrentRow(1);
  prompts.Reply(mrCancel);
  // Each Delete uses up one reply. A cancelled question is recorded as well, which is why two
  // requests are counted at the end.
  EXPECT_FALSE(model.Delete());
  EXPECT_EQ(Lines().size(), 4u);
  prompts.Reply(mrOk);
  EXPECT_TRUE(model.Delete());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Input:N,Name:S:20", "2,b", "1,c"}));
  ASSERT_EQ(prompts.Requests().size(), 2u);
  EXPECT_EQ(prompts.Requests()[0].Text, "Delete record?");
  EXPECT_EQ(prompts.Requests()[0].Type, TMsgDlgType::mtConfirmation);
}

TEST_F(DataSetGridTest, HeaderOnlyTableShowsOneBlankRowThatStartsTheFirstRecord) {
  Load({"Input:N,Name:S:20"});
  // The blank row is for display: there is no record behind it yet. The first record takes its
  // place, so the count is still 1 after the post.
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.CellText(0, 0), "");
  EXPECT_TRUE(model.SetCellText(0, 1, "x"));
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  model.Post();
  // Nothing was entered for Input, and an untouched number field of a new record is saved as 0.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Input:N,Name:S:20", "0,x"}));
  EXPECT_EQ(model.rowCount(), 1);
}

TEST_F(DataSetGridTest, SortByColumnOrdersByTheFieldValue) {
  // The stored numbers 0, 1, 2 belong to a, c, b. Sorting by Name afterwards gives a, b, c, whose
  // inputs read "Input 1", "Input 3", "Input 2".
  model.SortByColumn(0);
  EXPECT_EQ(model.CellText(0, 1), "a");
  EXPECT_EQ(model.CellText(1, 1), "c");
  EXPECT_EQ(model.CellText(2, 1), "b");
  model.SortByColumn(1);
  EXPECT_EQ(model.CellText(0, 0), "Input 1");
  EXPECT_EQ(model.CellText(2, 0), "Input 2");
}

TEST_F(DataSetGridTest, NavigatorButtonsFollowTheCursor) {
  TDataSetNavigator nav(&model);
  // Gives one digit per button in the order of TNavigateBtn, so a whole navigator state compares
  // as one string.
  auto enabled = [&] {
    std::string s;
    for (int b = 0; b < kNavigateBtnCount; ++b) s += nav.Button(static_cast<TNavigateBtn>(b))->isEnabled() ? '1' : '0';
    return s;
  };
  struct Step {
    std::function<void()> act;
    const char* expected;  // first prior next last delete post cancel
  };
  // The steps build on each other. Posting on the last row turns next and last on again, so these
  // two buttons do not simply compare the row number with the row count.
  const Step steps[] = {
      {[&] { model.First(); }, "0011100"},
      {[&] { model.Last(); }, "1100100"},
      {[&] { model.SetCellText(2, 1, "q"); }, "1100111"},
      {[&] { nav.Click(nbPost); }, "1111100"},
      {[&] { model.Append(); }, "1111111"},
      {[&] { nav.Click(nbCancel); }, "1111100"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(enabled(), steps[i].expected) << "step " << i;
  }
  Load({"Input:N,Name:S:20"});
  EXPECT_EQ(enabled().substr(4), "000");  // nothing to delete, post or cancel
}

TEST_F(DataSetGridTest, GridAppendsOnDownAtTheLastRowAndCancelsWithEscape) {
  QWidget form;
  auto* layout = new QVBoxLayout(&form);
  // The form owns the grid and the navigator and deletes them at the end of the test, while the
  // model is a fixture member and outlives them.
  auto* grid = new TDataSetGrid(&model, &form);
  auto* nav = new TDataSetNavigator(&model, &form);
  layout->addWidget(grid);
  layout->addWidget(nav);
  form.resize(320, 240);
  form.show();
  model.Last();
  // Moving the model's cursor must carry the grid's current index along, or the Down key below
  // would start from the wrong row.
  ASSERT_EQ(grid->currentIndex().row(), 2);
  QTest::keyClick(grid, Qt::Key_Down);
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  EXPECT_EQ(grid->currentIndex().row(), 3);
  QTest::keyClick(grid, Qt::Key_Down);  // an untouched new row is not appended twice
  EXPECT_EQ(model.rowCount(), 4);
  SaveScreenshot(form, "DataSetGrid", TW_SCREENSHOT_DIR);
  QTest::keyClick(grid, Qt::Key_Escape);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(model.rowCount(), 3);
  // a title click is passed on for sorting
  int clicked = -1;
  QObject::connect(grid, &TDataSetGrid::titleClicked, [&](int c) { clicked = c; });
  // Emits the header's own signal in place of a mouse click, so the result does not depend on
  // where the section is drawn.
  emit grid->horizontalHeader()->sectionClicked(1);
  EXPECT_EQ(clicked, 1);
}

TEST(PromptTest, ScriptedRepliesThenTheDefaultButton) {
  TScriptedPrompter prompts;
  TScopedPrompter scope(&prompts);
  prompts.Reply(mrNo);
  // A queued reply answers one question. After that the default button decides: mbNo where it is
  // passed, Yes when none is named, and OK when that is the one button offered.
  EXPECT_EQ(MessageDlg("q1", TMsgDlgType::mtConfirmation, mbYesNoCancel), mrNo);
  EXPECT_EQ(MessageDlg("q2", TMsgDlgType::mtConfirmation, mbYesNoCancel, nullptr, mbNo), mrNo);
  EXPECT_EQ(MessageDlg("q3", TMsgDlgType::mtConfirmation, mbYesNoCancel), mrYes);
  EXPECT_EQ(MessageDlg("w", TMsgDlgType::mtWarning, mbOK), mrOk);
  EXPECT_EQ(prompts.Texts(), (std::vector<std::string>{"q1", "q2", "q3", "w"}));
}

}  // namespace
}  // namespace tw
