// The main window's server panel: the stored list and its editor, connecting,
// the channel list and the selection of a channel.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <cmath>
#include <exception>

#include "core/TextCodec.h"
#include "platform/ui/Prompt.h"
#include "clipdeck/app/MainForm.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/ShowMessagePrompt.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

// The account every connection uses; only the password comes from the list.
constexpr const char* kServerUserName = "kkxwkqd";

// Texts that the locale's collation treats as equal count as unchanged, even if their bytes
// differ.
bool LocaleDiffers(const std::string& a, const std::string& b) { return QString::localeAwareCompare(Q(a), Q(b)) != 0; }

}  // namespace

const TServerInfoRow* TMainForm::CurrentServerRow() const {
  return fServerInfoQuery.Active() ? fServerInfoQuery.Current() : nullptr;
}

void TMainForm::ShowNewServerEditor() {
  if (!fServerInfoQuery.Active()) return;
  fEditIsForNewConnection = true;
  // -1 stands for no stored record; ServerEditDone chooses between add and change by the flag, not
  // by this id.
  fEditingRecordId = -1;
  EditConnectionAddress->clear();
  EditConnectionPassword->clear();
  EditConnectionComment->clear();
  OpenServerEditor("New Connection");
}

void TMainForm::OpenServerEditor(const char* caption) {
  EditServerInfoCaptionLabel->setText(QString::fromLatin1(caption));
  // The list is locked while the editor is open, so that the current row stays the one
  // DiffersFromCurrentRow compares with.
  ListView1->setEnabled(false);
  PlaceServerEditor();
  EditServerInfoRectangle->show();
  EditServerInfoRectangle->raise();
  EditConnectionAddress->setFocus();
  UpdateConnectAct();
}

void TMainForm::ShowChangeServerEditor() {
  const TServerInfoRow* row = CurrentServerRow();
  if (!row || fServerInfoQuery.IsEmpty()) return;
  std::string password;
  try {
    // A stored password that cannot be read opens as an empty field instead of stopping the edit.
    if (fModules.ServerInfo) password = fModules.ServerInfo->PlainPassword(row->Password);
  } catch (const std::exception&) {
    password.clear();
  }
  fEditIsForNewConnection = false;
  fEditingRecordId = row->RecordId;
  EditConnectionAddress->setText(Q(row->Address));
  EditConnectionPassword->setText(Q(password));
  EditConnectionComment->setText(Q(row->Description));
  OpenServerEditor("Change Connection");
}

void TMainForm::ServerEditDone() {
  // The fields are read after the editor is hidden, so HideServerEditor has to leave their text in
  // place.
  HideServerEditor();
  const std::string address = EditConnectionAddress->text().toStdString();
  const std::string password = EditConnectionPassword->text().toStdString();
  const std::string comment = EditConnectionComment->text().toStdString();
  if (fEditIsForNewConnection)
    NewServerEditDone(address, password, comment);
  else
    ChangeServerEditDone(address, password, comment);
}

// With no current row or an unreadable stored password it answers true, so that saving goes ahead.
// The address is compared first, which spares recovering the password when the address already
// differs.
bool TMainForm::DiffersFromCurrentRow(const std::string& address, const std::string& password,
                                      const std::string& comment) {
  const TServerInfoRow* row = CurrentServerRow();
  if (!row) return true;
  if (LocaleDiffers(address, row->Address)) return true;
  std::string plain;
  try {
    if (fModules.ServerInfo) plain = fModules.ServerInfo->PlainPassword(row->Password);
  } catch (const std::exception&) {
    return true;
  }
  return LocaleDiffers(password, plain) || LocaleDiffers(comment, row->Description);
}

void TMainForm::NewServerEditDone(const std::string& address, const std::string& password, const std::string& comment) {
  const std::string a(Trim(address)), p(Trim(password)), c(Trim(comment));
  if (a.empty()) return;
  // An entry equal to the current row is dropped without a message; the comparison is with that
  // row alone, not with the rest of the list.
  if (DiffersFromCurrentRow(a, p, c)) {
    bool added = false;
    try {
      int64_t id = -1;
      // A missing module, any other result code and an exception leave added false and lead to the
      // one message below.
      if (fModules.ServerInfo && fModules.ServerInfo->AddNewServerInfo(a, p, c, 0, id) == kSrOk) {
        ReloadServerList(id);
        added = true;
      }
    } catch (const std::exception&) {
      added = false;
    }
    if (!added) ShowErrorMessage("Failed to add new server info", this);
  }
  NoServerInfoLabel->setVisible(fServerInfoQuery.IsEmpty());
}

void TMainForm::ChangeServerEditDone(const std::string& address, const std::string& password,
                                     const std::string& comment) {
  const std::string a(Trim(address)), p(Trim(password)), c(Trim(comment));
  if (a.empty() || !DiffersFromCurrentRow(a, p, c)) return;
  bool changed = false;
  try {
    // Uses the id kept when the editor was opened, not the row that is current now.
    if (fModules.ServerInfo && fModules.ServerInfo->UpdateServerInfo(fEditingRecordId, a, p, c) == kSrOk) {
      ReloadServerList();
      changed = true;
    }
  } catch (const std::exception&) {
    changed = false;
  }
  if (!changed) ShowErrorMessage("Failed to update server info", this);
}

void TMainForm::DeleteServer() {
  const TServerInfoRow* row = CurrentServerRow();
  if (!row || fServerInfoQuery.IsEmpty()) return;
  fEditingRecordId = row->RecordId;
  // The entry asked about is the one deleted, whatever is chosen meanwhile.
  const int64_t id = row->RecordId;
  // The answer arrives in the callback, so it captures the id by value; the row pointer may no
  // longer be valid by then.
  MessageDlgShow("Delete connection (" + row->Address + ")?", TMsgDlgType::mtConfirmation, mbYes | mbNo, this, mbNo,
                 [this, id](TModalResult result) {
                   if (result != mrYes) return;
                   if (fModules.ServerInfo) fModules.ServerInfo->DeleteServerInfo(id);
                   ReloadServerList();
                   NoServerInfoLabel->setVisible(fServerInfoQuery.IsEmpty());
                 });
}

void TMainForm::ServerConnect() {
  const TServerInfoRow* row = CurrentServerRow();
  TSentrovaRequestMod* mod = fModules.RequestMod;
  if (!row || fServerInfoQuery.IsEmpty()) {
    ShowErrorMessage("Please add a server connection", this);
    return;
  }
  if (IsPlayerActive()) StopPlayer();
  {
    // Clearing the box would emit an index change for the old server's channels; the blocker
    // suppresses it within this scope.
    const QSignalBlocker block(ChannelComboBox);
    ChannelComboBox->clear();
  }
  // Copied now because ReloadServerList may replace the rows that row points into.
  const int64_t id = row->RecordId;
  if (mod) {
    std::string password;
    try {
      if (fModules.ServerInfo) password = fModules.ServerInfo->PlainPassword(row->Password);
    } catch (const std::exception&) {
      password.clear();
    }
    // User, password, address and timeout have to be set before LoadChannelList, which reads from
    // the server with them.
    mod->SetUserName(kServerUserName);
    mod->SetUserPassword(password);
    mod->SetServerAddress(row->Address);
    if (fModules.SettingsForm) mod->SetServerTimeOutSeconds(fModules.SettingsForm->ServerTimeOutSeconds());
  }
  LoadChannelList();
  // Success is judged by the filled box; if it stays empty the server panel is shown again.
  const bool connected = ChannelComboBox->count() > 0;
  if (connected) {
    if (fModules.ServerInfo) fModules.ServerInfo->UpdateServerInfoLastUpdated(id, UtcToLocal(GetClock().NowDays()));
    ShowConnectedServerAct->setEnabled(true);
    ReloadServerList(id);  // the entry is now the first
  }
  ShowServerPanel(!connected);
  if (connected) HideServerEditor();
  if (ChannelSelected()) {
    CalendarPaintBox->repaint();
    const TQuvTimeLineTimeRange total = fQuvTimeLine->GetTotalTimeRange();
    if (!fQuvTimeLine->fValidDateTimeRanges.empty()) {
      // The player opens on the newest recorded moment.
      fQuvCalendar->SetSelectedDate(0);
      // The StopPlayer mode places the cursor on the end of the recordings without starting
      // playback.
      SetTimeLineTime(total.EndDateTime, true, TRepositionAutoPlayMode::StopPlayer);
    }
  }
  UpdateActions();
}

void TMainForm::LoadChannelList() {
  // A filled box is taken as loaded, which is why ServerConnect empties it first.
  if (ChannelComboBox->count() > 0) return;
  TSentrovaRequestMod* mod = fModules.RequestMod;
  if (!mod || !mod->ReadConfigFromServer()) {
    ShowErrorMessage(WithReason("Unable to read channel information from server", mod ? mod->LastError() : ""), this);
    return;
  }
  {
    // The box selects an entry by itself while it is being filled; with signals blocked, the
    // selection runs just once, at the end.
    const QSignalBlocker block(ChannelComboBox);
    ChannelComboBox->clear();
    for (int i = 0; i < mod->ChannelCount(); ++i) ChannelComboBox->addItem(Q(mod->GetChannelInfo(i).DisplayName));
    if (ChannelComboBox->count() > 0) ChannelComboBox->setCurrentIndex(0);
  }
  if (ChannelComboBox->count() > 0) ChannelSelection();
}

// Several requests made before the event loop runs again collapse into one selection. The flag is
// tested again in the timer because a direct ChannelSelection in between has already done the work
// and cleared it.
void TMainForm::RequestChannelSelection() {
  if (fChannelSelectionPending) return;
  fChannelSelectionPending = true;
  QTimer::singleShot(0, this, [this] {
    if (fChannelSelectionPending) ChannelSelection();
  });
}

void TMainForm::ChannelSelection() {
  fChannelSelectionPending = false;
  if (!ChannelSelected()) return;
  TSentrovaRequestMod& mod = *fModules.RequestMod;
  const int index = ChannelComboBox->currentIndex();
  if (fModules.SettingsForm) mod.SetServerTimeOutSeconds(fModules.SettingsForm->ServerTimeOutSeconds());
  mod.UpdateChannelSessions(index);  // a failure keeps the ranges the channel had
  // Read after the update, so that it holds the new sessions.
  const TSentrovaChannelInfo info = mod.GetChannelInfo(index);
  if (!info.DateRanges.empty()) {
    fCalendarRange = mod.GetChannelTimeRange(index);
    CalanderDate = std::floor(info.DateRanges.front().StartDate);
  }
  fQuvCalendar->SetCalenderUtcDateRanges(info.DateRanges);
  // The time line gets the same ranges as the calendar; they must be in place before
  // LoadChannelMarkerList and the playback below test times against them.
  fQuvTimeLine->fValidDateTimeRanges.clear();
  for (const TQuvCalendarDateRange& r : info.DateRanges) fQuvTimeLine->fValidDateTimeRanges.emplace_back(r.StartDate, r.EndDate);
  LoadChannelMarkerList(false);
  UpdateMonthActions();
  CalendarPaintBox->update();
  TimeLinePaintBox->update();
  UpdateMarkedCaption();
  // Playback follows the newly chosen channel at the cursor time.
  if (IsServerAudioPlaying() && index != fPlayerLastPlayedChannelComboBoxIdx) {
    // Reset first, so that a failed start leaves no channel recorded as playing.
    fPlayerLastPlayedChannelComboBoxIdx = -1;
    if (fPlayerLastPlayedFromLive)
      PlayLive();
    else
      PlaySelection();
  }
  ShowChannelImage();
  UpdateActions();
}

// Returns false and leaves info untouched when no channel is chosen, so callers must test the
// result before using it.
bool TMainForm::SelectedChannelInfo(TSentrovaChannelInfo& info) const {
  if (!ChannelSelected()) return false;
  info = fModules.RequestMod->GetChannelInfo(ChannelComboBox->currentIndex());
  return true;
}

}  // namespace tw
