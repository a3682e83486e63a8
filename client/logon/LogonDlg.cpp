/*
 * Runs the logon dialog on top of a table of earlier sites. Each show reloads that table, fills
 * the address box with its rows and copies the newest one into the other boxes; picking an address
 * looks its row up again. Lookups move the table's one cursor, and the field reads and writes
 * after them work on the row it stands on. SaveSite needs a table opened by LoadSites, which
 * showing the dialog does.
 */
#include "client/logon/LogonDlg.h"

#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "platform/store/Folders.h"
#include "platform/time/Clock.h"
#include "platform/ui/KeyboardState.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

// The dialog's picture: a small tape reel.
QPixmap LogonPicture() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(40, 60, 90), 3));
  p.setBrush(QColor(120, 150, 190));
  p.drawEllipse(QRectF(6, 6, 52, 52));
  p.setBrush(QColor(230, 235, 245));
  // Each hole is centred 16 above the hub and turned by 0, 120 or 240 degrees. Without save and
  // restore each translate would add to the one before.
  for (int k = 0; k < 3; ++k) {
    p.save();
    p.translate(32, 32);
    p.rotate(120.0 * k);
    p.drawEllipse(QRectF(-6, -22, 12, 12));
    p.restore();
  }
  p.drawEllipse(QRectF(27, 27, 10, 10));
  return pm;
}

}  // namespace

TLogonDlg::TLogonDlg(QWidget* parent, std::string historyFile)
    : QDialog(parent), fHistoryFile(historyFile.empty() ? DefaultHistoryFile() : std::move(historyFile)) {
  CapsLockCheck = [] { return CapsLockIsOn(); };
  setModal(true);

  auto* picture = new QLabel(this);
  picture->setPixmap(LogonPicture());
  picture->setAlignment(Qt::AlignTop);
  MakeControls();
  LayOut(picture);
  ConnectControls();

  SiteLogonInfo.SetAutoSave(false);
  // MakeControls set the address before any signal was connected, so the button's state is worked
  // out once by hand. The user box is still empty, so the button starts disabled.
  C_DialogChanged();
}

void TLogonDlg::MakeControls() {
  C_AddressEdit = new QComboBox(this);
  C_AddressEdit->setObjectName("C_AddressEdit");
  C_AddressEdit->setEditable(true);
  C_AddressEdit->setInsertPolicy(QComboBox::NoInsert);
  C_AddressEdit->setMaxVisibleItems(8);
  C_AddressEdit->setEditText("127.0.0.1");
  // QComboBox's own completer completes inline and ignores case. Matching by case agrees with
  // LocateSite, for which addresses differing in case are two sites.
  C_AddressEdit->completer()->setCompletionMode(QCompleter::PopupCompletion);
  C_AddressEdit->completer()->setCaseSensitivity(Qt::CaseSensitive);
  C_AddressEdit->setMinimumWidth(260);
  C_AddressEdit->lineEdit()->installEventFilter(this);
  C_Description = new QLineEdit(this);
  C_Description->setObjectName("C_Description");
  C_User = new QLineEdit(this);
  C_User->setObjectName("C_User");
  C_Password = new QLineEdit(this);
  C_Password->setObjectName("C_Password");
  C_Password->setEchoMode(QLineEdit::Password);

  CapsLockWarningLabel = new QLabel("CAPS lock key is ON", this);
  CapsLockWarningLabel->setObjectName("CapsLockWarningLabel");
  CapsLockWarningLabel->setAlignment(Qt::AlignCenter);
  CapsLockWarningLabel->setStyleSheet("QLabel { color: red; background-color: yellow; font-weight: bold; }");
  CapsLockWarningLabel->hide();

  C_LogonBtn = new QPushButton("Logon", this);
  C_LogonBtn->setObjectName("C_LogonBtn");
  C_LogonBtn->setDefault(true);
  CancelBtn = new QPushButton("Cancel", this);
  CancelBtn->setObjectName("CancelBtn");
}

void TLogonDlg::LayOut(QLabel* picture) {
  auto* fields = new QVBoxLayout;
  fields->addWidget(new QLabel("Remote File Server Address:", this));
  fields->addWidget(C_AddressEdit);
  fields->addWidget(new QLabel("Server Description:", this));
  fields->addWidget(C_Description);
  fields->addWidget(new QLabel("User Name:", this));
  fields->addWidget(C_User);
  fields->addWidget(new QLabel("Password:", this));
  fields->addWidget(C_Password);
  fields->addWidget(CapsLockWarningLabel);

  auto* top = new QHBoxLayout;
  top->addWidget(picture);
  top->addLayout(fields, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(C_LogonBtn);
  buttons->addWidget(CancelBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);
}

void TLogonDlg::ConnectControls() {
  KeyboardPollLoop = new QTimer(this);
  KeyboardPollLoop->setInterval(1000);
  connect(KeyboardPollLoop, &QTimer::timeout, this, [this] { KeyboardPollLoopTimer(); });
  connect(C_AddressEdit, &QComboBox::editTextChanged, this, [this] { C_DialogChanged(); });
  // activated comes only from a choice by the user, not from setCurrentIndex, so code that sets
  // the index calls C_AddressEditSelect itself.
  connect(C_AddressEdit, qOverload<int>(&QComboBox::activated), this, [this] { C_AddressEditSelect(); });
  for (QLineEdit* e : {C_Description, C_User, C_Password})
    connect(e, &QLineEdit::textChanged, this, [this] { C_DialogChanged(); });
  connect(C_LogonBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

TLogonDlg::~TLogonDlg() = default;

std::string TLogonDlg::DefaultHistoryFile() {
  return JoinPath(ProgramFolder(), ChangeFileExt(ExtractFileName(ProgramPath()), ".sites"));
}

void TLogonDlg::GetLogonInfo(std::string& Address, std::string& Description, std::string& User,
                             std::string& Password, std::string& Source) const {
  Address = S(C_AddressEdit->currentText());
  Description = S(C_Description->text());
  User = S(C_User->text());
  Password = S(C_Password->text());
  Source = fSource;
}

void TLogonDlg::C_DialogChanged() {
  C_LogonBtn->setEnabled(!Trim(S(C_AddressEdit->currentText())).empty() && !Trim(S(C_User->text())).empty());
}

void TLogonDlg::FormActivate() {
  C_DialogChanged();
  LoadSites();
  // Taken before clear(), which empties the edit text too. Signals stay blocked during the refill
  // so that C_DialogChanged does not run for the states in between.
  const QString typed = C_AddressEdit->currentText();
  C_AddressEdit->blockSignals(true);
  C_AddressEdit->clear();
  if (SiteLogonInfo.Active()) {
    for (SiteLogonInfo.First(); !SiteLogonInfo.Eof(); SiteLogonInfo.Next())
      C_AddressEdit->addItem(Q(SiteLogonInfo.FieldByName("Address").AsString()));
  }
  C_AddressEdit->blockSignals(false);
  if (C_AddressEdit->count() > 0) {
    // LoadSites sorts newest first, so index 0 is the last site logged on to. The select call
    // fills in its user and leaves the password empty, which is why the focus goes there.
    C_AddressEdit->setCurrentIndex(0);
    C_AddressEditSelect();
    C_Password->setFocus();
  } else {
    C_AddressEdit->setEditText(typed);
  }
  KeyboardPollLoopTimer();
  KeyboardPollLoop->start();
}

void TLogonDlg::C_AddressEditSelect() {
  C_DialogChanged();
  if (!SiteLogonInfo.Active()) return;
  // Also cleared when the address has not changed, as no row holds a password to put back.
  C_Password->clear();
  try {
    if (LocateSite(S(C_AddressEdit->currentText()))) {
      C_User->setText(Q(SiteLogonInfo.FieldByName("User").AsString()));
      C_Description->setText(Q(SiteLogonInfo.FieldByName("Description").AsString()));
      fSource = SiteLogonInfo.FieldByName("Source").AsString();
    } else {
      C_User->clear();
      C_Description->clear();
      fSource.clear();
    }
  } catch (const std::exception&) {
    // A failed read may leave the boxes half filled; without this, GetLogonInfo could report the
    // source of the site chosen before.
    fSource.clear();
  }
  C_AddressEdit->setToolTip(Q(fSource));
}

void TLogonDlg::LoadSites() {
  SiteLogonInfo.Close();
  try {
    if (FileExists(fHistoryFile)) {
      SiteLogonInfo.SetFileName(fHistoryFile);
      // The file is opened first because FieldIndex looks LastConnect up among its columns. If a
      // step throws a std::exception, control falls through to the empty table below, and the next
      // SaveSite writes that over the file.
      SiteLogonInfo.Open();
      SiteLogonInfo.SetDecending(true);
      SiteLogonInfo.SetSortField(SiteLogonInfo.FieldIndex("LastConnect"));
      return;
    }
  } catch (const std::exception&) {
    // An unreadable history reads as an empty one.
  }
  SiteLogonInfo.SetFileName({});
  SiteLogonInfo.SetDecending(true);
  // LastConnect's place in kSiteHistoryHeader counted from 0: Address is 0, User 1, LastConnect 2.
  // Moving a column there means changing this number.
  SiteLogonInfo.SetSortField(2);
  SiteLogonInfo.LoadFromList({kSiteHistoryHeader});
}

// Goes through the rows one by one. On true the cursor is left on the match, which Edit and the
// FieldByName calls of SaveSite and C_AddressEditSelect rely on.
bool TLogonDlg::LocateSite(const std::string& Address) {
  if (!SiteLogonInfo.Active()) return false;
  for (SiteLogonInfo.First(); !SiteLogonInfo.Eof(); SiteLogonInfo.Next())
    if (SiteLogonInfo.FieldByName("Address").AsString() == Address) return true;
  return false;
}

void TLogonDlg::SaveSite(const std::string& Address, const std::string& Description, const std::string& User,
                         const std::string& Source) {
  if (!SiteLogonInfo.Active()) return;
  try {
    const DayTime now = UtcToLocal(GetClock().NowDays());
    const bool found = LocateSite(Address);
    if (found) {
      SiteLogonInfo.Edit();
    } else {
      SiteLogonInfo.Insert();
      SiteLogonInfo.FieldByName("Address").SetAsString(Address);
    }
    SiteLogonInfo.FieldByName("LastConnect").SetAsFloat(now);
    SiteLogonInfo.FieldByName("User").SetAsString(User);
    SiteLogonInfo.FieldByName("Description").SetAsString(Description);
    SiteLogonInfo.FieldByName("Source").SetAsString(Source);
    SiteLogonInfo.Post();
    // Only an insert can push the count over the limit, so one delete is enough: the 33rd row goes
    // in and the oldest goes out. This precedes the save, so the file gets the trimmed table.
    if (!found && SiteLogonInfo.RecordCount() > kSiteHistoryRows) {
      SiteLogonInfo.Last();  // newest first: the last row is the oldest
      SiteLogonInfo.Delete();
    }
    SiteLogonInfo.SaveToFile(fHistoryFile);
  } catch (const std::exception&) {
    try {
      // Gives up an edit left open when the failure came before Post. Cancel may throw as well,
      // and that is dropped too, so the caller is not told of a failed save.
      SiteLogonInfo.Cancel();
    } catch (const std::exception&) {
    }
  }
}

void TLogonDlg::KeyboardPollLoopTimer() {
  // Calling an empty std::function throws, so a cleared CapsLockCheck counts as Caps Lock off.
  const bool on = CapsLockCheck && CapsLockCheck();
  CapsLockWarningLabel->setVisible(on);
}

void TLogonDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

void TLogonDlg::hideEvent(QHideEvent* event) {
  KeyboardPollLoop->stop();
  QDialog::hideEvent(event);
}

bool TLogonDlg::eventFilter(QObject* watched, QEvent* event) {
  // Leaving the box for another control of the dialog, not the dialog
  // closing or the suggestion list opening.
  if (watched == C_AddressEdit->lineEdit() && event->type() == QEvent::FocusOut) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    // C_AddressEditSelect clears the password, so a focus loss while the dialog is being hidden
    // must not reach it: the caller reads the boxes afterwards.
    if (isVisible() && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
      C_AddressEditSelect();
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tw
