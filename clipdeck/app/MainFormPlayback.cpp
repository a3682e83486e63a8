// The main window's playback: archive audio from the cursor or a range, the
// live monitor, Stop and the player timer that moves the cursor with what
// is heard and drives the level meter.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <exception>

#include "platform/time/DateFormat.h"
#include "clipdeck/app/MainForm.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/logger/PlayObjectsById.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/ShowMessagePrompt.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

// Plays archive or live audio from the server and keeps the window in step with it. The archive
// commands and PlayLive build a URL and pass it to PlayServerRequest, which starts Timer1 on
// success; the timer then adds the playing position to fPlayAudioStartTime for the cursor and the
// time label. fPlayerLastPlayedFromLive separates the two kinds, because live audio must not move
// the cursor. StopPlayer resets the labels and this state, also when the timer finds that playback
// has ended.
constexpr const char* kPlayTimeFormat = "hh:NN:SS ampm DDD, MMM DD";

}  // namespace

int TMainForm::GetMonitorBitRate() const {
  return fModules.SettingsForm ? fModules.SettingsForm->MonitorBitRateKbs() : 128;
}

bool TMainForm::IsServerAudioPlaying() const {
  return IsPlayerActive() && fModules.PlayObjects && fModules.PlayObjects->GetPlayObjectKind() == pok_ServerAudio;
}

// Live audio gives false, so the end of a time line drag restarts or stops the player only for
// archive audio.
bool TMainForm::IsArchiveAudioPlaying() const { return IsServerAudioPlaying() && !fPlayerLastPlayedFromLive; }

void TMainForm::ShowPlayLabels(const char* kind, DayTime utc) {
  PlayTimeTypeLabel->setText(QString::fromLatin1(kind));
  PlayTimeLabel->setText(Q(FormatDateTime(kPlayTimeFormat, UtcToLocal(utc))));
}

void TMainForm::PlaySelection() {
  if (!fQuvTimeLine || !ChannelSelected()) return;
  const DayTime t = GetTimeLineTime();
  if (fQuvTimeLine->IsValidTime(t)) PlayArchive(t, 0, "ARCHIVE: ");
}

// Only the start is checked against the time line; the end goes into the request as given.
void TMainForm::PlayArchiveRange(DayTime aStart, DayTime aEnd) {
  if (fQuvTimeLine && fQuvTimeLine->IsValidTime(aStart)) PlayArchive(aStart, aEnd, "MARKED: ");
}

void TMainForm::PlayArchive(DayTime aStart, DayTime aEnd, const char* kind) {
  TSentrovaChannelInfo info;
  if (!SelectedChannelInfo(info)) return;
  const std::string url = fModules.RequestMod->BuildPlayRequest(info.ChannelIdx, aStart, aEnd);
  // What plays, and from when, changes only once the new audio plays.
  DayTime start = aStart;
  if (PlayServerRequest(url, "Archive: " + info.DisplayName, start)) {
    // The value handed back by reference is the base to which Timer1Timer adds the position: a
    // start of 12:00:00 and 90 seconds played show 12:01:30.
    fPlayAudioStartTime = start;
    fPlayerLastPlayedFromLive = false;
    fPlayerLastPlayedChannelComboBoxIdx = ChannelComboBox->currentIndex();
    ShowPlayLabels(kind, fPlayAudioStartTime);
  }
  UpdateActions();
}

void TMainForm::PlayLive() {
  CloseMenu();
  TSentrovaChannelInfo info;
  if (!fQuvTimeLine || !SelectedChannelInfo(info)) return;
  const std::string url = fModules.RequestMod->BuildMonitorRequest(info.ChannelIdx, GetMonitorBitRate());
  // Live audio has no recorded start, so the clock's present time serves as the base.
  DayTime start = GetClock().NowDays();
  if (PlayServerRequest(url, "Monitor: " + info.DisplayName, start)) {
    fPlayAudioStartTime = start;
    fPlayerLastPlayedFromLive = true;
    fPlayerLastPlayedChannelComboBoxIdx = ChannelComboBox->currentIndex();
    ShowPlayLabels("LIVE: ", GetClock().NowDays());
  }
  UpdateActions();
}

bool TMainForm::PlayServerRequest(const std::string& url, const std::string& caption, DayTime& start) {
  if (!fQuvTimeLine || !ChannelSelected()) return false;
  if (fModules.SettingsForm) fModules.RequestMod->SetServerTimeOutSeconds(fModules.SettingsForm->ServerTimeOutSeconds());
  // Hooked before playback starts, so that an early failure of the device is reported too.
  HookPlaybackEnd();
  bool played = false;
  try {
    // Without PlayObjects this is false and ends in the error prompt below.
    played = fModules.PlayObjects && fModules.PlayObjects->PlayServerUrl(this, url, caption, start);
  } catch (const std::exception& e) {
    // A reply that is no MPEG audio; what played before goes on.
    ShowErrorMessage(e.what(), this);
    UpdateActions();
    return false;
  }
  if (played) {
    Timer1->start();
  } else {
    ShowErrorMessage(WithReason("Unable to play requested audio.",
                                fModules.PlayObjects ? fModules.PlayObjects->LastError() : std::string()),
                     this);
  }
  UpdateActions();
  return played;
}

void TMainForm::StopPlayer() {
  if (fModules.Playback) {
    if (fModules.PlayObjects)
      fModules.PlayObjects->StopPlayObject();
    else
      fModules.Playback->StopPlayer();
    Timer1->stop();
    fPlayerLastPlayedChannelComboBoxIdx = -1;
    fPlayerLastPlayedFromLive = false;
    PlayTimeTypeLabel->setText(QStringLiteral("Stop: "));
    PlayTimeLabel->setText(QStringLiteral("[n/a]"));
    UpdateActions();
  }
  VUMeterPanel->update();
}

void TMainForm::HookPlaybackEnd() {
  // Comparing with the module last hooked sets the callback once per module, however often
  // playback is requested.
  if (!fModules.Playback || fPlaybackEndHooked == fModules.Playback) return;
  fPlaybackEndHooked = fModules.Playback;
  // A normal end refreshes just the actions and the meter here; the next timer tick then finds the
  // player inactive and resets the labels.
  fModules.Playback->SetOnPlaybackEnded([this] {
    UpdateActions();
    VUMeterPanel->update();
    // A device that could not be opened or was lost: said in the window that asked.
    const std::string why = fModules.Playback->LastPlaybackError();
    if (why.empty()) return;
    QWidget* asked = this;
    if (fModules.SelectFileForm && fModules.Playback->LastRequestForm() == fModules.SelectFileForm &&
        fModules.SelectFileForm->isVisible())
      asked = fModules.SelectFileForm;
    // A failure in the file browser leaves the main window's labels alone. why is a copy, so its
    // text survives StopPlayer.
    if (asked == this) StopPlayer();
    ShowErrorMessage("Unable to play audio. " + why + ".", asked);
  });
}

void TMainForm::Timer1Timer() {
  if (!IsPlayerActive()) {
    // The playback ended or was stopped elsewhere.
    Timer1->stop();
    StopPlayer();
    return;
  }
  VUMeterPanel->update();
  ++fVuMeterTimeCount;
  // The meter is redrawn on each tick, the time just on every second one.
  if (fVuMeterTimeCount % 2 == 0 && fQuvTimeLine && fModules.PlayObjects &&
      fModules.PlayObjects->GetPlayObjectKind() == pok_ServerAudio) {
    // The UTC time of the sample being heard.
    const DayTime p = fModules.Playback->PositionAsTime() + fPlayAudioStartTime;
    if (!fPlayerLastPlayedFromLive && !fTimeLineInPanGesture && !fTimeLineInMousePan)
      SetTimeLineTime(p, DayChanged(p), TRepositionAutoPlayMode::NoChange);
    // The label runs on during live audio and drags, when the playing position must not move the
    // cursor.
    PlayTimeLabel->setText(Q(FormatDateTime(kPlayTimeFormat, UtcToLocal(p))));
  }
}

}  // namespace tw
