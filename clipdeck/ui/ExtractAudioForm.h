#pragma once
// The extraction dialog: turns a marked time range of one channel into MP3
// files. It clips the range to the channel's recorded sessions, splits long
// sessions into files of at most N hours, names the files, checks the free
// space where they go, runs the extraction thread and shows its progress on
// a round gauge. The main window hands it a range (SetExtractInformation) and
// asks IsExtractActive before it closes. A click on the gauge starts a ready
// run and closes the dialog after a finished one.
//
// The options (Multiple Files, the hours per file, Append Date Time To File,
// Place multiple files in folder, Include ID3 tags) are kept in
// "AudioExtract.txt" in the shared settings folder: read when the dialog is
// activated, written when it closes and when the program quits.
//
// The free space is measured at the destination: the nearest existing
// folder of where the files go (the extraction folder may lie on another
// volume than the documents).
//
// Threads: the dialog lives on the user-interface thread. It owns the
// extraction thread; the thread's end reaches the dialog as a queued call
// tagged with its run, and the dialog joins the thread then. The dialog's
// timer reads the thread's progress figures every 500 ms.
#include <QPointF>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "client/extract/ExtractClientThread.h"
#include "client/logger/CalendarDateRange.h"
#include "clipdeck/ui/PlayerForm.h"
#include "clipdeck/ui/PlayerModules.h"
#include "shared/util/DriveSpace.h"

class QCheckBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QLineEdit;
class QTimer;
class QToolButton;

namespace tw {

class TExtractClientThread;

// ---- the arithmetic of the dialog ----

// The sessions clipped to a selection: from the first session ending after
// the start to the first ending at or after the end (or the last); sessions
// starting at or after the end are left out; the ends are cut to the selection.
std::vector<TQuvCalendarDateRange> BuildExtractRanges(const std::vector<TQuvCalendarDateRange>& sessions,
                                                      DayTime start, DayTime end);
// Files for a range of duration d with at most c each (days): d <= c gives 1
// file when d is over 2 s, else none; otherwise q = d / c gives Trunc(q) files
// of d / Trunc(q) when q's fraction is below 0.1, else Trunc(q) + 1 files of
// c with the remainder last. Length is the length of each full file.
struct TFileCount {
  int Count = 0;
  DayTime Length = 0;
};
TFileCount CalcFileCount(DayTime d, DayTime c);
// Round(seconds) x kbit/s x 1024 / 8.
int64_t EstimateMp3Bytes(DayTime duration, int bitRateKbps);
// The text of the name field, or the channel's name when it is blank; ":"
// becomes ";" and "/", "\", "@" and "-" become "_".
std::string CleanBaseFileName(const std::string& text, const std::string& displayName);
// "HH:NN:SS", or "<days> day(s) HH:NN:SS" from one day on.
std::string ExtractDurationText(DayTime d);
// "<yyyymmdd>_<hhnnss> to <yyyymmdd>_<hhnnss>" of a UTC span.
std::string ExtractSpanText(DayTime start, DayTime end);
// The nearest existing folder at or above a path ("/" at worst).
std::string NearestExistingFolder(const std::string& path);

enum class TExtractAudioState { Unknown, Error, Ready, Busy, Done };

// The round gauge: a base ring, a pie for the share done, an inner disc that
// takes clicks, and either a glyph (an image index) or the percentage.
class TProgressEllipseFrame : public QWidget {
  Q_OBJECT

 public:
  explicit TProgressEllipseFrame(QWidget* parent = nullptr);

  // Clamped to 0..1; the pie ends at its start angle + Percent x 360 and the
  // text reads Format("%3.0f%%", Percent x 100).
  void SetPercentCompleted(double Percent);
  double PercentCompleted() const { return fPercent; }
  double StartAngle() const { return fStartAngle; }
  double EndAngle() const { return fEndAngle; }
  const QString& ProgressText() const { return fProgressText; }
  // The text when true, the glyph when false (its image index -1 with the text).
  bool ShowText() const { return fShowText; }
  void SetShowText(bool v);
  int GlyphImageIndex() const { return fGlyphImageIndex; }
  void SetGlyphImageIndex(int index);
  // The pie's gradient, start and end in 0..1 of the gauge.
  void SetGradient(QPointF start, QPointF end);
  QPointF GradientStart() const { return fGradientStart; }
  QPointF GradientEnd() const { return fGradientEnd; }
  // The inner disc's margin: min(8 % of width, 8 % of height), at least 10.
  double InnerMargin() const;
  QRectF InnerEllipse() const;

  std::function<void()> OnInnerClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double fPercent = 0;
  double fStartAngle = 90;
  double fEndAngle = 90;
  QString fProgressText = QStringLiteral("  0%");
  bool fShowText = false;
  int fGlyphImageIndex = -1;
  QPointF fGradientStart{1, 1}, fGradientEnd{0, 0};
};

class TExtractAudio : public TPlayerForm {
  Q_OBJECT

 public:
  static constexpr const char* kOptionsName = "AudioExtract.txt";
  static constexpr const char* kPictureName = "quv-sentrova-144x144-bold.jpg";

  explicit TExtractAudio(TPlayerModules& modules, QWidget* parent = nullptr);
  ~TExtractAudio() override;

  // Ignored while a run is going; otherwise checks the selection (count
  // only), focuses the name field and fills it with the channel's name.
  void SetExtractInformation(DayTime aStartDateTime, DayTime aEndDateTime, int aChannelIdx);
  bool IsExtractActive() const;
  const std::string& LastUsedExtractPath() const { return fLastUsedExtractPath; }

  // Checks a selection; with countOnly the files are only counted. The state
  // becomes Ready, or Error with the reason shown.
  void UpdateExtractInformation(bool countOnly, int channelIdx, DayTime start, DayTime end);
  // A click on the gauge: starts in Ready, closes in Done.
  void GaugeClick();
  // The abort button: asks, and on Yes ends the run.
  void AbortClick();
  // The status timer's tick, and the progress shown.
  void ExtractStatusTimerTimer();
  void UpdateExtractStatus(bool aborted);

  bool SaveFormState() const;
  bool LoadFormState();
  void FormActivate() override;

  // The folder the files go to (a sub-folder of their own for several files
  // when chosen; created in a full check).
  std::string GetExtractDestination(bool ownFolder, bool create) const;
  std::string GetBaseFileName() const;

  // Stands in another volume (tests); nullptr restores GetDriveSpace.
  void SetDriveSpaceProc(TGetDriveSpaceProc proc);

  TExtractAudioState ExtractAudioState() const { return fExtractAudioState; }
  const std::vector<TExtractSentrovaInfo>& FileList() const { return fFileList; }
  const std::vector<TQuvCalendarDateRange>& ExtractRanges() const { return fExtractRanges; }
  int64_t ExpectedTotalBytes() const { return fExpectedTotalBytes; }
  const std::string& ErrorText() const { return fErrorText; }
  TExtractClientThread* ExtractThread() const { return fExtractClientThread.get(); }

  QLineEdit* FileNameEdit = nullptr;
  QCheckBox* SplitFilesCheckBox = nullptr;
  QDoubleSpinBox* FileMaxHoursSpinBox = nullptr;
  QLabel* FileSplitUnitLabel = nullptr;
  QCheckBox* C_AppendExtractDate = nullptr;
  QCheckBox* C_PlaceFilesInFolder = nullptr;
  QCheckBox* C_IncludeID3tags = nullptr;
  QLabel* MarkedAudioLabel = nullptr;
  QLabel* AvailableAudioLabel = nullptr;
  QLabel* DiskSpaceLabel = nullptr;
  QLabel* RecordSesionsLabel = nullptr;
  QLabel* ExtractStatusLabel = nullptr;
  QWidget* OptionsLayout = nullptr;
  QWidget* StatusLayout = nullptr;
  QFrame* StatusBottomLine = nullptr;
  TProgressEllipseFrame* TProgressEllipseFrame1 = nullptr;
  QFrame* DisplayErrorPanel = nullptr;
  QLabel* DisplayErrorLabel = nullptr;
  QToolButton* DisplayErrorCloseBtn = nullptr;
  QToolButton* CloseFormBtn = nullptr;
  QToolButton* ShowSettingsBtn = nullptr;
  QToolButton* AbortExtractBtn = nullptr;
  QTimer* ExtractStatusTimer = nullptr;

  // The last status of the run.
  uint32_t LastStatusFilesWritten = 0;
  double LastStatusBytesWritten = 0;
  DayTime LastStatusLastTimeWritten = 0;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetState(TExtractAudioState state);
  void ShowError(const std::string& text);
  int BuildExtractionList(bool countOnly);
  std::string GetExtractFileName(const TQuvCalendarDateRange& piece, int n, int total) const;
  void StartExtraction();
  void ExtractThreadDone(uint64_t run);
  void LayoutForm();
  uint64_t FreeBytesAt(const std::string& folder) const;

  TPlayerModules& fModules;
  TExtractAudioState fExtractAudioState = TExtractAudioState::Unknown;
  std::vector<TQuvCalendarDateRange> fExtractRanges;
  std::unique_ptr<TExtractClientThread> fExtractClientThread;
  uint64_t fRun = 0;  // tags the end notice of a run
  std::string fLastUsedExtractPath;
  std::string fConfigStorePath;
  DayTime fStartDateTime = 0, fEndDateTime = 0;
  int fChannelIdx = -1;
  std::vector<TExtractSentrovaInfo> fFileList;
  int64_t fExpectedTotalBytes = 0;
  std::string fErrorText;
  TGetDriveSpaceProc fDriveSpace;
  bool fOptionsLoaded = false;
};

}  // namespace tw
