/*
 * Puts a CSV data set behind a Qt table model, a grid and a button bar that share one cursor, the
 * data set's own. Each user action ends in a model method, which moves or changes the data set and
 * then signals, and the grid and navigator redraw from those signals. Operations that may post,
 * drop or reorder rows go through Run, which wraps them in a model reset; a typed cell in the
 * current row and a plain cursor move use narrower signals. Rows are 0-based here while the data
 * set's record numbers start at 1, hence the +1 and -1 at each crossing.
 */
#include "dialwright/dialogs/DataSetGrid.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <exception>

#include "platform/ui/Prompt.h"

namespace tw {

namespace {

// An unset value matches none of the three types and gives an empty text.
QString ValueText(const TCsvValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return QString::fromStdString(*s);
  if (auto i = std::get_if<int64_t>(&v)) return QString::number(*i);
  if (auto d = std::get_if<double>(&v)) return QString::fromStdString(CsvFloatToCell(*d));
  return QString();
}

// Integer and auto fields are widened to int64_t, the integer type TCsvValue holds; a type not
// listed is read as a float.
TCsvValue BufferValue(const TCsvRecTransBuffer& buf, int k) {
  switch (buf.fGetFieldType(k)) {
    case cdt_String: return buf.GetString(k);
    case cdt_Integer:
    case cdt_Auto: return static_cast<int64_t>(buf.GetInteger(k));
    default: return buf.GetFloat(k);
  }
}

// Writes with the setter that fits the type the value holds. Integers are narrowed to 32 bits, so
// a column's SetText must stay in that range. An unset value writes nothing.
void PutField(TCsvField field, const TCsvValue& v) {
  if (auto s = std::get_if<std::string>(&v))
    field.SetAsString(*s);
  else if (auto i = std::get_if<int64_t>(&v))
    field.SetAsInteger(static_cast<int32_t>(*i));
  else if (auto d = std::get_if<double>(&v))
    field.SetAsFloat(*d);
}

}  // namespace

// Wraps two plain int32_t converters into the TCsvValue functions a grid column needs. The title
// is taken before fieldName is moved away, so these two lines must keep their order.
TDataGridColumn IntegerTextColumn(std::string fieldName, int width, std::function<std::string(int32_t)> getText,
                                  std::function<std::optional<int32_t>(std::string_view)> setText) {
  TDataGridColumn c;
  c.Title = QString::fromStdString(fieldName);
  c.FieldName = std::move(fieldName);
  c.Width = width;
  c.GetText = [getText = std::move(getText)](const TCsvValue& v) {
    // A value that holds no integer is shown as the text for 0.
    const int64_t* n = std::get_if<int64_t>(&v);
    return QString::fromStdString(getText(n ? static_cast<int32_t>(*n) : 0));
  };
  c.SetText = [setText = std::move(setText)](const QString& text) {
    std::optional<TCsvValue> out;
    // The int64_t alternative is named outright because GetText above and PutField look for just
    // that type. A text setText turns down stays nullopt, which leaves the field alone.
    if (std::optional<int32_t> n = setText(text.toStdString())) out.emplace(std::in_place_type<int64_t>, *n);
    return out;
  };
  return c;
}

// ---- TCsvDataSetModel ---------------------------------------------------------

TCsvDataSetModel::TCsvDataSetModel(TCsvDataSet* dataSet, QObject* parent)
    : QAbstractTableModel(parent), fDataSet(dataSet) {}

void TCsvDataSetModel::SetColumns(std::vector<TDataGridColumn> columns) {
  beginResetModel();
  fColumns = std::move(columns);
  endResetModel();
  // Sent after the reset has ended, because a reset clears the view's current cell and the grid
  // sets it again on this signal.
  emit currentRowChanged(CurrentRow());
}

// No signal is needed, since the delegate reads the list each time it opens an editor. A column
// out of range is ignored.
void TCsvDataSetModel::SetPickList(int column, QStringList list) {
  if (column < 0 || column >= ColumnCount()) return;
  fColumns[static_cast<size_t>(column)].PickList = std::move(list);
}

int TCsvDataSetModel::FieldOfColumn(int column) const {
  if (column < 0 || column >= ColumnCount() || !fDataSet->Active()) return -1;
  // Looked up by name on every call, so the columns still fit after a table with another field
  // order is loaded.
  return fDataSet->FieldIndex(fColumns[static_cast<size_t>(column)].FieldName);
}

void TCsvDataSetModel::Refresh() {
  beginResetModel();
  // The scratch buffer was allocated by the table shown before; dropping it makes ValueAt take a
  // new one from the present table.
  fScratch.reset();
  fRowModified = false;
  endResetModel();
  emit currentRowChanged(CurrentRow());
  emit stateChanged();
}

bool TCsvDataSetModel::Editing() const {
  TDataSetState s = fDataSet->State();
  return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert;
}

// Three records give 3 rows, or 4 while one is being appended. No records give 1 row in either
// state, the blank one or the one being appended.
int TCsvDataSetModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !fDataSet->Active()) return 0;
  int n = fDataSet->RecordCount();
  if (fDataSet->State() == TDataSetState::dsInsert) ++n;
  return n == 0 ? 1 : n;
}

int TCsvDataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount();
}

// With five records, record number 3 is row 2, and a row being appended is row 5, just after the
// last record.
int TCsvDataSetModel::CurrentRow() const {
  if (!fDataSet->Active()) return -1;
  if (fDataSet->State() == TDataSetState::dsInsert) return fDataSet->RecordCount();
  if (fDataSet->RecordCount() == 0) return 0;
  return fDataSet->RecNo() - 1;
}

TCsvValue TCsvDataSetModel::ValueAt(int row, int field) const {
  if (!fDataSet->Active() || field < 0 || field >= fDataSet->FieldCount()) return {};
  if (Editing() && row == CurrentRow()) return const_cast<TCsvDataSet*>(fDataSet)->Fields(field).Value();
  const TCsvData* table = fDataSet->Table();
  if (!table || row < 0 || row >= fDataSet->RecordCount()) return {};
  if (!fScratch) fScratch = table->AllocateTransBuffer();
  if (!fScratch) return {};
  fScratch->SetText(table->LineText(row + 1));
  return BufferValue(*fScratch, field);
}

QString TCsvDataSetModel::CellText(int row, int column) const {
  if (column < 0 || column >= ColumnCount()) return QString();
  TCsvValue v = ValueAt(row, FieldOfColumn(column));
  // Tested before GetText is called: an IntegerTextColumn would turn an unset value into the text
  // for 0, and the blank row would look filled in.
  if (std::holds_alternative<std::monostate>(v)) return QString();
  const TDataGridColumn& c = fColumns[static_cast<size_t>(column)];
  return c.GetText ? c.GetText(v) : ValueText(v);
}

QVariant TCsvDataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  // Editors start from the shown text, not the raw value, so a column's SetText must understand
  // what its GetText produces.
  if (role == Qt::DisplayRole || role == Qt::EditRole) return CellText(index.row(), index.column());
  return {};
}

Qt::ItemFlags TCsvDataSetModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Every cell is editable, the blank row of an empty data set included, as typing there starts
  // the first record.
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

QVariant TCsvDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) {
    if (section < 0 || section >= ColumnCount()) return {};
    const TDataGridColumn& c = fColumns[static_cast<size_t>(section)];
    return c.Title.isEmpty() ? QString::fromStdString(c.FieldName) : c.Title;
  }
  // the row indicator: the cursor, the row in edit, the row being appended
  if (section != CurrentRow()) return QString();
  switch (fDataSet->State()) {
    case TDataSetState::dsEdit: return QStringLiteral("I");
    case TDataSetState::dsInsert: return QStringLiteral("*");
    default: return QString(QChar(0x25B6));
  }
}

// Runs one data set operation inside a model reset, since it may move, add or remove any number of
// rows. An exception is shown as a message and turned into false, so the reset is closed on
// failure too. The signals follow the reset, when the grid can select the cursor's row again.
template <class F>
bool TCsvDataSetModel::Run(F&& f) {
  bool ok = true;
  beginResetModel();
  try {
    f();
  } catch (const std::exception& e) {
    ok = false;
    MessageDlg(e.what(), TMsgDlgType::mtError, mbOK);
  }
  // If the operation failed and the row is still in edit, the mark stays, so the row still counts
  // as changed.
  if (!Editing()) fRowModified = false;
  endResetModel();
  emit currentRowChanged(CurrentRow());
  emit stateChanged();
  return ok;
}

void TCsvDataSetModel::SetCurrentRow(int row) {
  if (!fDataSet->Active() || row < 0 || row == CurrentRow()) return;
  if (row >= fDataSet->RecordCount()) {
    // With three records and none being appended, row 3 appends and row 4 is ignored.
    if (row == rowCount()) Append();
    return;
  }
  if (Editing()) {
    // the pending row is posted or dropped, which may move rows
    Run([&] { fDataSet->SetRecNo(row + 1); });
    return;
  }
  // Nothing is pending here, so no row can move: redrawing the row marks between the old and new
  // position is enough, and the view keeps its state without a reset.
  int old = CurrentRow();
  try {
    fDataSet->SetRecNo(row + 1);
  } catch (const std::exception& e) {
    MessageDlg(e.what(), TMsgDlgType::mtError, mbOK);
  }
  emit headerDataChanged(Qt::Vertical, std::min(old, row), std::max(old, row));
  // Sent after a failed move as well, which takes the grid back to the row the data set is really
  // on.
  emit currentRowChanged(CurrentRow());
  emit stateChanged();
}

bool TCsvDataSetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::EditRole) return false;
  return SetCellText(index.row(), index.column(), value.toString());
}

bool TCsvDataSetModel::SetCellText(int row, int column, const QString& text) {
  if (!fDataSet->Active() || row < 0 || row >= rowCount() || column < 0 || column >= ColumnCount()) return false;
  if (FieldOfColumn(column) < 0) return false;
  auto enter = [&] {
    int field = FieldOfColumn(column);
    // The row enters edit before the text is converted. A text that SetText turns down therefore
    // changes no field and does not mark the row as modified.
    fDataSet->Edit();
    const TDataGridColumn& c = fColumns[static_cast<size_t>(column)];
    std::optional<TCsvValue> v;
    if (c.SetText)
      v = c.SetText(text);
    else
      v = TCsvValue(text.toStdString());
    if (v && !std::holds_alternative<std::monostate>(*v)) {
      PutField(fDataSet->Fields(field), *v);
      fRowModified = true;
    }
  };
  // Another row is the target, so the cursor must leave the current one first, and that may post a
  // pending row and reorder the table; hence the full reset.
  if (row != CurrentRow()) {
    return Run([&] {
      if (row >= fDataSet->RecordCount()) {
        if (fDataSet->State() != TDataSetState::dsInsert) fDataSet->Append();
      } else {
        fDataSet->SetRecNo(row + 1);
      }
      // posting the pending row may have moved the target
      enter();
    });
  }
  // an edit in place: the row stays where it is until it is posted
  try {
    // No Run here: a reset would make the view discard its editor and current cell while the entry
    // is still being committed.
    enter();
  } catch (const std::exception& e) {
    MessageDlg(e.what(), TMsgDlgType::mtError, mbOK);
    return false;
  }
  // The whole row is announced, not just the cell, because ValueAt now reads all of it from the
  // data set's fields.
  emit dataChanged(index(row, 0), index(row, ColumnCount() - 1));
  emit headerDataChanged(Qt::Vertical, row, row);
  emit stateChanged();
  return true;
}

// The moves go through Run because leaving a pending row posts or drops it.
void TCsvDataSetModel::First() { Run([&] { fDataSet->First(); }); }
void TCsvDataSetModel::Prior() { Run([&] { fDataSet->Prior(); }); }
void TCsvDataSetModel::Next() { Run([&] { fDataSet->Next(); }); }
void TCsvDataSetModel::Last() { Run([&] { fDataSet->Last(); }); }

void TCsvDataSetModel::Append() {
  if (!fDataSet->Active()) return;
  Run([&] {
    fDataSet->Append();
    // Appending may have posted a changed row. The data set is in edit again afterwards, so Run
    // would keep that row's mark and the untouched new row would pass for a modified one.
    fRowModified = false;
  });
}

bool TCsvDataSetModel::Delete(bool confirm) {
  if (!fDataSet->Active()) return false;
  bool inserting = fDataSet->State() == TDataSetState::dsInsert;
  // A row being appended can be deleted even when there are no records yet.
  if (fDataSet->RecordCount() == 0 && !inserting) return false;
  if (confirm && MessageDlg("Delete record?", TMsgDlgType::mtConfirmation, mbOKCancel) == mrCancel) return false;
  return Run([&] { fDataSet->Delete(); });
}

void TCsvDataSetModel::Post() {
  if (!fDataSet->Active()) return;
  // When the data set refuses the row, Run shows the reason.
  Run([&] { fDataSet->Post(); });
}

void TCsvDataSetModel::Cancel() {
  if (!fDataSet->Active()) return;
  Run([&] { fDataSet->Cancel(); });
}

void TCsvDataSetModel::SortByColumn(int column) {
  int field = FieldOfColumn(column);
  if (field < 0) return;
  Run([&] { fDataSet->SetSortField(field); });
}

// ---- TPickListDelegate ----------------------------------------------------------

TPickListDelegate::TPickListDelegate(TCsvDataSetModel* model, QObject* parent)
    : QStyledItemDelegate(parent), fModel(model) {}

QWidget* TPickListDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
  if (index.column() < fModel->ColumnCount() && !fModel->Column(index.column()).PickList.isEmpty()) {
    auto* combo = new QComboBox(parent);
    combo->setEditable(true);
    // Without this, pressing Enter would add the typed text to the drop-down list.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->addItems(fModel->Column(index.column()).PickList);
    return combo;
  }
  return QStyledItemDelegate::createEditor(parent, option, index);
}

void TPickListDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* combo = qobject_cast<QComboBox*>(editor)) {
    QString text = index.data(Qt::EditRole).toString();
    // MatchFixedString ignores case, so "relay 2" selects "Relay 2". A text not in the list is
    // kept as typed.
    int i = combo->findText(text, Qt::MatchFixedString);
    if (i >= 0)
      combo->setCurrentIndex(i);
    else
      combo->setEditText(text);
    return;
  }
  QStyledItemDelegate::setEditorData(editor, index);
}

void TPickListDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  if (auto* combo = qobject_cast<QComboBox*>(editor)) {
    // The text is passed on rather than the list index, so typed entries take the same way through
    // SetText as picked ones.
    model->setData(index, combo->currentText(), Qt::EditRole);
    return;
  }
  QStyledItemDelegate::setModelData(editor, model, index);
}

// ---- TDataSetGrid -------------------------------------------------------------------

TDataSetGrid::TDataSetGrid(TCsvDataSetModel* model, QWidget* parent) : QTableView(parent), fModel(model) {
  setModel(model);
  // The view does not take ownership of its delegate; the parent given here does.
  setItemDelegate(new TPickListDelegate(model, this));
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
  setTabKeyNavigation(true);
  setShowGrid(true);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &TDataSetGrid::titleClicked);
  connect(model, &TCsvDataSetModel::currentRowChanged, this, &TDataSetGrid::FollowModel);
  // Connected after setModel, so the view has handled the reset itself before the widths are set.
  connect(model, &QAbstractItemModel::modelReset, this, &TDataSetGrid::ApplyColumns);
  ApplyColumns();
  FollowModel(model->CurrentRow());
}

void TDataSetGrid::ApplyColumns() {
  for (int c = 0; c < fModel->ColumnCount(); ++c) setColumnWidth(c, fModel->Column(c).Width);
}

// Moves the grid to the model's row and keeps the column; after a reset there is no current cell
// and column 0 is used. setCurrentIndex calls currentChanged at once, and fSyncing stops that from
// being taken for a move by the operator.
void TDataSetGrid::FollowModel(int row) {
  if (row < 0 || row >= fModel->rowCount()) return;
  int col = currentIndex().isValid() ? currentIndex().column() : 0;
  fSyncing = true;
  setCurrentIndex(fModel->index(row, col));
  fSyncing = false;
}

void TDataSetGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  if (fSyncing || !current.isValid() || current.row() == fModel->CurrentRow()) return;
  // The row number is captured instead of the index, which may no longer be valid when the queued
  // call runs.
  int row = current.row();
  // the move may post the row and reorder the table: done after this notice
  QMetaObject::invokeMethod(
      this, [this, row] { fModel->SetCurrentRow(row); }, Qt::QueuedConnection);
}

// While a cell editor is open the keys go to the base class, so Escape then ends the editor and
// not the row's edit.
void TDataSetGrid::keyPressEvent(QKeyEvent* event) {
  if (state() != QAbstractItemView::EditingState) {
    // The arrow on the numeric keypad carries KeypadModifier and counts as a plain key too.
    bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (event->key() == Qt::Key_Down && plain && fModel->CurrentRow() == fModel->rowCount() - 1) {
      // past the last row: append, unless an untouched new row is already there
      bool inserting = fModel->DataSet()->State() == TDataSetState::dsInsert;
      if (!(inserting && !fModel->RowModified())) fModel->Append();
      event->accept();
      return;
    }
    // With nothing to cancel, Escape goes on to the base class.
    if (event->key() == Qt::Key_Escape && fModel->DataSet()->State() != TDataSetState::dsBrowse) {
      fModel->Cancel();
      event->accept();
      return;
    }
    if (event->key() == Qt::Key_Delete && (event->modifiers() & Qt::ControlModifier)) {
      fModel->Delete(fConfirmDelete);
      event->accept();
      return;
    }
  }
  QTableView::keyPressEvent(event);
}

// ---- TDataSetNavigator ------------------------------------------------------------

TDataSetNavigator::TDataSetNavigator(TCsvDataSetModel* model, QWidget* parent) : QWidget(parent), fModel(model) {
  // Both tables are indexed by TNavigateBtn, so texts, hints and the enum must keep the same
  // order.
  static const char* const kTexts[kNavigateBtnCount] = {"|<", "<", ">", ">|", "-", "\u2713", "\u2717"};
  static const char* const kHints[kNavigateBtnCount] = {"First record", "Prior record", "Next record", "Last record",
                                                        "Delete record", "Post edit", "Cancel edit"};
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (int b = 0; b < kNavigateBtnCount; ++b) {
    auto* button = new QToolButton(this);
    button->setText(QString::fromUtf8(kTexts[b]));
    button->setToolTip(kHints[b]);
    button->setMinimumWidth(32);
    layout->addWidget(button);
    fButtons[static_cast<size_t>(b)] = button;
    connect(button, &QToolButton::clicked, this, [this, b] { Click(static_cast<TNavigateBtn>(b)); });
  }
  connect(model, &TCsvDataSetModel::stateChanged, this, &TDataSetNavigator::UpdateButtons);
  // SetColumns resets the model without sending stateChanged, so both signals are needed.
  connect(model, &QAbstractItemModel::modelReset, this, &TDataSetNavigator::UpdateButtons);
  UpdateButtons();
}

void TDataSetNavigator::Click(TNavigateBtn button) {
  switch (button) {
    case nbFirst: fModel->First(); break;
    case nbPrior: fModel->Prior(); break;
    case nbNext: fModel->Next(); break;
    case nbLast: fModel->Last(); break;
    // This flag is the navigator's own; the grid has another for Ctrl+Delete, and setting one
    // leaves the other as it was.
    case nbDelete: fModel->Delete(fConfirmDelete); break;
    case nbPost: fModel->Post(); break;
    case nbCancel: fModel->Cancel(); break;
  }
}

void TDataSetNavigator::UpdateButtons() {
  const TCsvDataSet* ds = fModel->DataSet();
  bool active = ds->Active();
  bool editing = ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert;
  // A row being appended to an empty data set counts, in line with what Delete accepts.
  bool hasRow = active && (ds->RecordCount() > 0 || ds->State() == TDataSetState::dsInsert);
  fButtons[nbFirst]->setEnabled(active && !ds->Bof());
  fButtons[nbPrior]->setEnabled(active && !ds->Bof());
  fButtons[nbNext]->setEnabled(active && !ds->Eof());
  fButtons[nbLast]->setEnabled(active && !ds->Eof());
  fButtons[nbDelete]->setEnabled(hasRow);
  fButtons[nbPost]->setEnabled(editing);
  fButtons[nbCancel]->setEnabled(editing);
}

}  // namespace tw
