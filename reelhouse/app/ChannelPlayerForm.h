#pragma once
// A window that plays one logger channel: recorded audio from a chosen time
// (an mp3 request) or the channel's live stream (a live request at a chosen
// bit rate). It shows position, in and out points, their duration, status,
// source bit rate, playback device and a two-bar level meter; it sets and
// previews in and out points, replays, steps the volume in half decibels,
// chooses the output device and hands the selection to the extraction.
//
// Requests go through the main window's logger client module, playback
// through the window's own player module (channel 0). Times are UTC day
// counts, shown in local time. Threads: everything runs on the window's
// thread; the player module's threads report through its status snapshot,
// which a timer polls.
//
// The main window creates any number of these windows and owns them; a
// closed window stops, lets go of the client module's completion and tells
// its owner (Closed).
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "shared/util/FileList.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QMenuBar;
class QTimer;
class QToolBar;
class QToolButton;

namespace tw {

class TAudioLoggerClientMod;
class TClientHttpStream;
class TPlayerMod;

// The names of the output devices; their count.
int GetPlayerDeviceNames(std::vector<std::string>& List);
// A text of the program's version information ("FileDescription",
// "FileVersion", "ProductName", "CompanyName", "LegalCopyright"); only the
// program itself (FileName empty) carries any.
std::string GetVersionInfoString(const std::string& FileName, const std::string& ValueName);

// The live bit rates offered, in kbit/s.
inline constexpr int kLiveBitRates[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
// "bps" for 0, "<n> bps" below 1000, else "<n div 1000>k bps".
std::string BitRateText(int BitsPerSecond);
// The volume step (half decibels) as "+1.5 db", "0.0 db", "-3.0 db".
std::string VolumeText(int VolumeStep);

class TChannelPlayerForm : public QWidget {
  Q_OBJECT
 public:
  explicit TChannelPlayerForm(TAudioLoggerClientMod& ClientMod, QWidget* parent = nullptr);
  ~TChannelPlayerForm() override;

  // The user picked a channel and a time (0: none) on the main window.
  void SelectChannel(const std::string& ChannelName, int Channel, DayTime Time);
  bool IsPlayerActive();
  // The window became the active one.
  void FormActivate();

  // ---- The commands (also behind the actions) ----
  void PlayActExecute();
  void StopActExecute();
  void ReplayActExecute();
  void PlayLiveActExecute();
  void SetInPointActExecute();
  void SetOutPointActExecute();
  void GoInPointActExecute();
  void GoOutPointActExecute();
  void PreviewInPointActExecute();
  void PreviewOutPointActExecute();
  void ExtractSelectsionActExecute();
  void VolumeUpActExecute();
  void VolumeDownActExecute();
  // A bit rate of the Monitor drop-down (kbit/s).
  void LiveBaudRateChanged(int Kbps);
  // A device of the device menu (-1 the default).
  void OnPlayerDeviceChanged(int DeviceId);
  void PlayerStatusTimeTimer();
  // Enables the actions for the window's state.
  void UpdateActions();

  // ---- Events set by the main window ----
  std::function<void(TChannelPlayerForm& Sender, int Channel, DayTime Time)> OnPositionChanged;
  std::function<void(TChannelPlayerForm& Sender, int Channel, DayTime Time, DayTime& RangeStart, DayTime& RangeEnd)>
      OnGetArchiveRange;
  std::function<void(TChannelPlayerForm& Sender, const std::string& ChannelName, int Channel, DayTime InPoint,
                     DayTime OutPoint, TFileItemList& List)>
      OnGetExtractList;
  // Runs the extraction of a list (the options dialog, then an extraction window).
  std::function<void(const std::string& ChannelName, int Channel, const TFileItemList& List)> OnExtract;

  // ---- State ----
  int Channel() const { return fChannel; }
  const std::string& ChannelName() const { return fChannelName; }
  DayTime SelectedTime() const { return fSelectedTime; }
  DayTime StartTime() const { return fStartTime; }
  DayTime Position() const { return fPosition; }
  DayTime InPoint() const { return fInPoint; }
  DayTime OutPoint() const { return fOutPoint; }
  bool Live() const { return fLive; }
  int LiveKbps() const { return fLiveKbps; }
  bool Playing() const { return fPlaying; }
  bool RequestPending() const { return fRequestPending; }
  int VolumeStep() const { return fVolumeStep; }
  int DeviceId() const { return fDeviceId; }
  TPlayerMod& PlayerModule() { return *fPlayerModule; }
  std::string StatusText() const;
  // The shown value of a label: "Position", "Status", "In Point", "Out Point",
  // "Duration", "Playback Device", "Bit Rate", "Volume".
  std::string ValueText(const std::string& Caption) const;
  QMenu* PopupMenu() const { return fPopup; }
  QTimer* StatusTimer() const { return fStatusTimer; }

  QAction *SetInPointAct = nullptr, *SetOutPointAct = nullptr, *GoInPointAct = nullptr, *GoOutPointAct = nullptr,
          *PlayAct = nullptr, *StopAct = nullptr, *ReplayAct = nullptr, *PlayLiveAct = nullptr,
          *PreviewInPointAct = nullptr, *PreviewOutPointAct = nullptr, *ExtractSelectsionAct = nullptr,
          *VolumeUpAct = nullptr, *VolumeDownAct = nullptr;
  std::vector<QAction*> BitRateItems;
  std::vector<QAction*> DeviceItems;

 signals:
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PlayRange(DayTime Start, DayTime MaxDuration);
  void CommandDone(bool Success, std::unique_ptr<TClientHttpStream> Stream, const std::string& ResponseText);
  // Points the client module's completion at this window.
  void TakeCompletion();
  bool InArchive(DayTime t);
  DayTime CurrentTime() const { return fPosition > 1 ? fPosition : fSelectedTime; }
  void SetColours(bool Active, bool Live);
  void ShowPosition(DayTime t);
  void ShowPoints();
  void SetStatus(const std::string& Text);
  void DrawMeter(int Left, int Right);
  void StepVolume(int Delta);
  void BuildBitRateMenu(QMenu* Menu);
  void BuildDeviceMenu(QMenu* Menu);
  QLabel* Value(const std::string& Caption) const;
  void RepeatButton(QToolButton* Button, QAction* Action);

  TAudioLoggerClientMod& fClientMod;
  std::unique_ptr<TPlayerMod> fPlayerModule;
  std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
  int fChannel = -1;
  std::string fChannelName = "[no selected channel]";
  DayTime fSelectedTime = 0;
  DayTime fStartTime = 0;
  DayTime fPosition = 0;
  DayTime fInPoint = 0;
  DayTime fOutPoint = 0;
  DayTime fLastShownPosition = -1;
  bool fLive = false;
  int fLiveKbps = 64;
  bool fPlaying = false;
  bool fRequestPending = false;
  int fVolumeStep = 0;
  int fDeviceId = -1;
  bool fClosed = false;

  QMenuBar* fMenuBar = nullptr;
  QMenu* fPopup = nullptr;
  QMenu* fBitRateMenu = nullptr;
  QMenu* fDeviceMenu = nullptr;
  QToolBar* fToolBar = nullptr;
  QTimer* fStatusTimer = nullptr;
  QTimer* fVolumeDownTimer = nullptr;
  QTimer* fVolumeUpTimer = nullptr;
  QTimer* fUpdateTimer = nullptr;
  QWidget* fPanel = nullptr;
  QLabel* fMeter = nullptr;
  QPixmap fMeterBitmap;
  std::vector<QLabel*> fCaptions;
  std::vector<std::pair<std::string, QLabel*>> fValues;
  int fScheme = 2;  // the meter's pictures: 0 live, 1 archive, 2 idle
};

}  // namespace tw
