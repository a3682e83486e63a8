#pragma once
// Data-aware grids over a CSV data set: a Qt table model whose cursor is the
// data set's, the grid that shows it, and the navigator bar (first, prior,
// next, last, delete, post, cancel).
//
// The model shows one row per record, plus the row being appended while the
// data set is inserting; an empty data set shows one blank row, and typing
// into it starts the first record. Moving to another row posts a changed
// row and drops an unchanged new one. Moving past the last row (the Down
// key in the grid, or SetCurrentRow with the row after the last) appends.
#include <QAbstractTableModel>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/csv/CsvDataSet.h"

class QToolButton;

namespace tw {

struct TDataGridColumn {
  std::string FieldName;
  QString Title;  // empty: the field name
  int Width = 64;
  QStringList PickList;
  // The text shown for a value; without one the value is shown as text.
  std::function<QString(const TCsvValue&)> GetText;
  // The value an entered text stands for, or nullopt to leave the field as
  // it is; without one the text is stored as it stands.
  std::function<std::optional<TCsvValue>(const QString&)> SetText;
};

// A column over an integer field whose values are shown and entered as texts.
TDataGridColumn IntegerTextColumn(std::string fieldName, int width, std::function<std::string(int32_t)> getText,
                                  std::function<std::optional<int32_t>(std::string_view)> setText);

class TCsvDataSetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TCsvDataSetModel(TCsvDataSet* dataSet, QObject* parent = nullptr);

  TCsvDataSet* DataSet() const { return fDataSet; }
  void SetColumns(std::vector<TDataGridColumn> columns);
  int ColumnCount() const { return static_cast<int>(fColumns.size()); }
  const TDataGridColumn& Column(int column) const { return fColumns.at(static_cast<size_t>(column)); }
  void SetPickList(int column, QStringList list);
  // The data set's field shown in a column; -1 when it has none.
  int FieldOfColumn(int column) const;
  // Shows the data set anew after it was loaded or changed from outside.
  void Refresh();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // The cursor's row: the current record (0-based), the row being appended,
  // 0 for the blank row of an empty data set, -1 when the data set is closed.
  int CurrentRow() const;
  void SetCurrentRow(int row);
  QString CellText(int row, int column) const;
  // Enters a text into a cell as typing or picking it does; false when the
  // cell does not exist or the data set refused it.
  bool SetCellText(int row, int column, const QString& text);
  // A field of the row being edited or appended was changed.
  bool RowModified() const { return fRowModified; }

  void First();
  void Prior();
  void Next();
  void Last();
  void Append();
  // Asks "Delete record?" first when confirm is set; false when nothing was deleted.
  bool Delete(bool confirm = true);
  void Post();
  void Cancel();
  // Orders the data set by the column's field.
  void SortByColumn(int column);

 signals:
  void currentRowChanged(int row);
  void stateChanged();

 private:
  template <class F>
  bool Run(F&& f);
  TCsvValue ValueAt(int row, int field) const;
  bool Editing() const;

  TCsvDataSet* fDataSet;
  std::vector<TDataGridColumn> fColumns;
  mutable std::unique_ptr<TCsvRecTransBuffer> fScratch;
  bool fRowModified = false;
};

// Pick lists as editable drop-down lists.
class TPickListDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit TPickListDelegate(TCsvDataSetModel* model, QObject* parent = nullptr);
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

 private:
  TCsvDataSetModel* fModel;
};

class TDataSetGrid : public QTableView {
  Q_OBJECT

 public:
  explicit TDataSetGrid(TCsvDataSetModel* model, QWidget* parent = nullptr);
  TCsvDataSetModel* DataModel() const { return fModel; }
  // Sets the column widths from the model's columns.
  void ApplyColumns();
  bool ConfirmDelete() const { return fConfirmDelete; }
  void SetConfirmDelete(bool v) { fConfirmDelete = v; }

 signals:
  // A column title was clicked.
  void titleClicked(int column);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  void FollowModel(int row);

  TCsvDataSetModel* fModel;
  bool fConfirmDelete = true;
  bool fSyncing = false;
};

enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbDelete, nbPost, nbCancel };
constexpr int kNavigateBtnCount = 7;

class TDataSetNavigator : public QWidget {
  Q_OBJECT

 public:
  explicit TDataSetNavigator(TCsvDataSetModel* model, QWidget* parent = nullptr);
  QToolButton* Button(TNavigateBtn button) const { return fButtons[button]; }
  // Does what the button does (also when it is disabled).
  void Click(TNavigateBtn button);
  bool ConfirmDelete() const { return fConfirmDelete; }
  void SetConfirmDelete(bool v) { fConfirmDelete = v; }
  // Enables the buttons for the data set's state.
  void UpdateButtons();

 private:
  TCsvDataSetModel* fModel;
  std::array<QToolButton*, kNavigateBtnCount> fButtons{};
  bool fConfirmDelete = true;
};

}  // namespace tw
