// The main window's two marks, their commands and caption, the marker list
// of the channel's skim markers, the extraction entry and "Extracted Files".
#include <QAction>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <cmath>

#include "platform/time/DateFormat.h"
#include "clipdeck/app/MainForm.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/logger/SizeText.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/ShowMessagePrompt.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

// Keeps two marks on the time line as UTC day values, hands the stretch between them to playback
// or to the extraction form, and lists the selected channel's skim markers. The marks live in
// fLocalMarkers, and fLocalMarkerCommandIndex says which one the goto, back and ahead commands act
// on. When a mark changes, its label, the caption and the enabled actions have to be refreshed.
// Several commands first call UpdateMarkerCommandActions and then use the action's enabled state
// as their precondition.
constexpr const char* kMarkFormat = "hh:NN:SS ampm DDD, MMM DD YYYY";
constexpr const char* kMarkerStartFormat = "DDD MMM DD h:nn:ss AM/PM";

// A span in whole milliseconds, so that marks a whole number of seconds
// apart compare as such.
int64_t Ms(DayTime d) { return std::llround(d * 86400000.0); }

// A mark is set when it lies after the platform's first days.
bool MarkSet(DayTime m) { return m > 100; }

// A duration as "hh:nn:ss", with the whole days in front from one day on.
std::string DurationText(DayTime d, const char* format) {
  // Truncation splits off the whole days and leaves the fraction to the format: 1.25 gives "1 days
  // 06:00:00", while 0.25 returns early as "06:00:00".
  const int64_t days = static_cast<int64_t>(std::trunc(d));
  if (days <= 0) return FormatDateTime(format, d);
  return std::to_string(days) + " days " + FormatDateTime(format, d - static_cast<double>(days));
}

}  // namespace

DayTime TMainForm::GetMarkerPreviewDuration() const {
  return (fModules.SettingsForm ? fModules.SettingsForm->MarkerPreviewSeconds() : 3) / 86400.0;
}

void TMainForm::UpdateMarkerLabel(int index) {
  QLabel* label = index == 0 ? Marker1CommandTimeLabel : Marker2CommandTimeLabel;
  const std::string prefix = index == 0 ? "1: " : "2: ";
  const DayTime m = fLocalMarkers[static_cast<size_t>(index)];
  label->setText(Q(prefix + (MarkSet(m) ? FormatDateTime(kMarkFormat, UtcToLocal(m)) : std::string("[n/u]"))));
}

// Stores the cursor only after the checks pass, so a cursor the time line rejects leaves the old
// mark standing. Selecting the mark at the end makes it the target of the nudge commands and
// refreshes the actions.
void TMainForm::SetMarker(int index) {
  if (index < 0 || index > 1 || !fQuvTimeLine || !ChannelSelected()) return;
  const DayTime cursor = GetTimeLineTime();
  if (!fQuvTimeLine->IsValidTime(cursor)) return;
  fLocalMarkers[static_cast<size_t>(index)] = cursor;
  UpdateMarkerLabel(index);
  UpdateMarkedCaption();
  SelectMarkerCommand(index);
}

void TMainForm::SelectMarkerCommand(int index) {
  if (index < 0 || index > 1) return;
  fLocalMarkerCommandIndex = index;
  const QLabel* labels[2] = {Marker1CommandTimeLabel, Marker2CommandTimeLabel};
  for (int i = 0; i < 2; ++i)
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(labels[i]->graphicsEffect()))
      effect->setOpacity(i == index ? 1.0 : 0.6);
  UpdateMarkerCommandActions();
}

// Finds the earlier mark the time line accepts; value is compared only once found is true and
// stays untouched when the result is false. The validity test matters because ChannelSelection
// replaces the ranges without resetting the marks, so a mark may stem from another channel.
bool TMainForm::GetFirstValidMarker(DayTime& value) const {
  bool found = false;
  for (const DayTime m : fLocalMarkers)
    if (MarkSet(m) && fQuvTimeLine && fQuvTimeLine->IsValidTime(m) && (!found || m < value)) {
      value = m;
      found = true;
    }
  return found;
}

bool TMainForm::GetLastValidMarker(DayTime& value) const {
  bool found = false;
  for (const DayTime m : fLocalMarkers)
    if (MarkSet(m) && fQuvTimeLine && fQuvTimeLine->IsValidTime(m) && (!found || m > value)) {
      value = m;
      found = true;
    }
  return found;
}

void TMainForm::UpdateMarkerCommandActions() {
  const int i = fLocalMarkerCommandIndex;
  // An index outside 0 and 1 yields 0, which disables goto and both nudge actions.
  const DayTime chosen = i >= 0 && i <= 1 ? fLocalMarkers[static_cast<size_t>(i)] : 0;
  const bool ranges = fQuvTimeLine && !fQuvTimeLine->fValidDateTimeRanges.empty();
  MarkerCmdGotoAct->setEnabled(MarkSet(chosen));
  // The ranges test comes first because front and back need a non-empty list; they give the outer
  // limits a mark may be nudged towards.
  DecreaseMarkerAct->setEnabled(ranges && chosen > 1 && fQuvTimeLine->fValidDateTimeRanges.front().StartDateTime < chosen);
  IncreaseMarkerAct->setEnabled(ranges && chosen > 1 && fQuvTimeLine->fValidDateTimeRanges.back().EndDateTime > chosen);
  DayTime m = 0;
  MarkerPreviewAheadAct->setEnabled(GetFirstValidMarker(m));
  MarkerPreviewBackAct->setEnabled(MarkerPreviewAheadAct->isEnabled());
  const DayTime lo = std::min(fLocalMarkers[0], fLocalMarkers[1]);
  const DayTime hi = std::max(fLocalMarkers[0], fLocalMarkers[1]);
  const bool loPlayable = fQuvTimeLine && fQuvTimeLine->IsValidTime(lo);
  // A stretch of a second or less does not play (the command would do nothing).
  MarkersPlayAllAct->setEnabled(loPlayable && Ms(hi - lo) > 1000);
  // Extraction needs at least two seconds, playing just more than one: marks 1.5 seconds apart can
  // be played but not extracted.
  ExtractMarkedAudioAct->setEnabled(loPlayable && Ms(hi - lo) >= 2000);

  // The drawer's commands on the selected skim marker.
  TSentrovaChannelInfo info;
  const QListWidgetItem* item = ListView2->currentItem();
  const int tag = item && item->isSelected() ? item->data(kMarkerTagRole).toInt() : -1;
  // SelectedChannelInfo fills info, so it has to stand before the comparison with Markers.size().
  // The tag is checked against the present record, which may have changed since the list was
  // built.
  const bool marker = fQuvTimeLine && SelectedChannelInfo(info) && tag >= 0 && tag < static_cast<int>(info.Markers.size());
  CopyMarkersToInOutAct->setEnabled(marker);
  PlaySelectedMarkersAct->setEnabled(marker &&
                                     fQuvTimeLine->IsValidTime(info.Markers[static_cast<size_t>(tag)].StartDateTime));
}

void TMainForm::MarkerGoto() {
  const int i = fLocalMarkerCommandIndex;
  if (i < 0 || i > 1 || !MarkSet(fLocalMarkers[static_cast<size_t>(i)])) return;
  SetTimeLineTime(fLocalMarkers[static_cast<size_t>(i)], true, GetRepositionAutoPlays());
}

void TMainForm::MarkerBack() {
  const int i = fLocalMarkerCommandIndex;
  if (!fQuvTimeLine || i < 0 || i > 1 || !MarkSet(fLocalMarkers[static_cast<size_t>(i)])) return;
  fLocalMarkers[static_cast<size_t>(i)] -= kOneSecond;
  UpdateMarkerLabel(i);
  UpdateMarkedCaption();
  UpdateMarkerCommandActions();
}

void TMainForm::MarkerAhead() {
  const int i = fLocalMarkerCommandIndex;
  if (!fQuvTimeLine || i < 0 || i > 1 || fQuvTimeLine->fValidDateTimeRanges.empty()) return;
  DayTime& m = fLocalMarkers[static_cast<size_t>(i)];
  if (!(fQuvTimeLine->fValidDateTimeRanges.back().EndDateTime > m)) return;
  m += kOneSecond;
  UpdateMarkerLabel(i);
  UpdateMarkedCaption();
  UpdateMarkerCommandActions();
}

// Previews the opening of the stretch: with the 3 second default, a first valid mark at 10:00:00
// plays until 10:00:03.
void TMainForm::MarkerPlayFrom() {
  DayTime first = 0;
  if (GetFirstValidMarker(first)) PlayArchiveRange(first, first + GetMarkerPreviewDuration());
}

void TMainForm::MarkerPlayTo() {
  DayTime last = 0;
  if (GetLastValidMarker(last)) PlayArchiveRange(last - GetMarkerPreviewDuration(), last);
}

void TMainForm::MarkersPlayAll() {
  if (!fQuvTimeLine) return;
  const DayTime lo = std::min(fLocalMarkers[0], fLocalMarkers[1]);
  const DayTime hi = std::max(fLocalMarkers[0], fLocalMarkers[1]);
  if (Ms(hi - lo) > 1000 && fQuvTimeLine->IsValidTime(lo)) PlayArchiveRange(lo, hi);
}

void TMainForm::ExtractMarkedAudio() {
  // Refreshing first makes the enabled state reflect the marks as they are now; it then serves as
  // the check for a valid start and a sufficient length.
  UpdateMarkerCommandActions();
  if (!ExtractMarkedAudioAct->isEnabled() || !fModules.ExtractAudio) return;
  const DayTime lo = std::min(fLocalMarkers[0], fLocalMarkers[1]);
  const DayTime hi = std::max(fLocalMarkers[0], fLocalMarkers[1]);
  fModules.ExtractAudio->SetExtractInformation(lo, hi, ChannelComboBox->currentIndex());
  ShowFormCentered(*fModules.ExtractAudio);
}

// A second takes b * 1024 / 8 = b * 128 bytes, so 60 seconds at a bit rate of 128 give 983040.
// Spans under a second, no channel and rates of 16 or less give 0.
int64_t TMainForm::EstimateAudioBytes(DayTime d) const {
  if (Ms(d) < 1000) return 0;
  TSentrovaChannelInfo info;
  const int b = SelectedChannelInfo(info) ? info.BitRate : 0;
  return b > 16 ? std::llround(d * 86400.0 * b * 128.0) : 0;
}

void TMainForm::UpdateMarkedCaption() {
  std::string caption = "Marked [---]";
  const DayTime a = fLocalMarkers[0], b = fLocalMarkers[1];
  // The dashes remain when a mark is 0 or the two lie less than a second apart; their order does
  // not matter.
  if (a != 0 && b != 0 && a != b) {
    const DayTime d = std::fabs(a - b);
    if (Ms(d) >= 1000)
      caption = "Marked [" + DurationText(d, "HH:NN:SS") + " (" + BytesToSizeText(EstimateAudioBytes(d)) + ")]";
  }
  EditMarkerCaptionLabel->setText(Q(caption));
}

void TMainForm::LoadChannelMarkerList(bool Force) {
  ListView2->clear();
  TSentrovaChannelInfo info;
  if (!SelectedChannelInfo(info)) {
    UpdateActions();
    return;
  }
  const int index = ChannelComboBox->currentIndex();
  if (Force || info.Markers.empty()) {
    if (fModules.SettingsForm) fModules.RequestMod->SetServerTimeOutSeconds(fModules.SettingsForm->ServerTimeOutSeconds());
    if (!fModules.RequestMod->UpdateChannelMarkers(index))
      ShowErrorMessage(WithReason("Request for channel markers failed.", fModules.RequestMod->LastError()), this);
    // info is a local copy, so the record is read again to see the request's result; after a
    // failure the list shows whatever the record still holds.
    info = fModules.RequestMod->GetChannelInfo(index);
  }
  // The newest first; the tag still indexes the channel record.
  for (size_t i = 0; i < info.Markers.size(); ++i) {
    const TChannelMarker& m = info.Markers[i];
    const std::string text = FormatDateTime(kMarkerStartFormat, UtcToLocal(m.StartDateTime));
    const std::string detail = DurationText(m.DurationTime, "hh:nn:ss");
    // The item text carries both lines, so the search below matches the duration as well as the
    // start.
    auto* item = new QListWidgetItem(Q(text + "\n" + detail));
    item->setData(kMarkerTagRole, static_cast<int>(i));
    item->setData(kMarkerTextRole, Q(text));
    item->setData(kMarkerDetailRole, Q(detail));
    // Inserting at row 0 reverses the record's order: with three markers, row 0 carries tag 2. The
    // tag, not the row, is therefore the index to use.
    ListView2->insertItem(0, item);
  }
  const QString search = MarkerSearchEdit->text();
  for (int i = 0; i < ListView2->count(); ++i)
    ListView2->item(i)->setHidden(!search.isEmpty() && !ListView2->item(i)->text().contains(search, Qt::CaseInsensitive));
  UpdateActions();
}

void TMainForm::PlaySelectedMarker() {
  UpdateMarkerCommandActions();
  TSentrovaChannelInfo info;
  if (!PlaySelectedMarkersAct->isEnabled() || !SelectedChannelInfo(info)) return;
  // The enabled action has just confirmed a selected item and a tag within the record, so neither
  // is tested again here.
  const TChannelMarker& m = info.Markers[static_cast<size_t>(ListView2->currentItem()->data(kMarkerTagRole).toInt())];
  PlayArchiveRange(m.StartDateTime, m.LastDateTime);
}

void TMainForm::CopyMarkersToInOut() {
  UpdateMarkerCommandActions();
  TSentrovaChannelInfo info;
  if (!CopyMarkersToInOutAct->isEnabled() || !SelectedChannelInfo(info)) return;
  const TChannelMarker& m = info.Markers[static_cast<size_t>(ListView2->currentItem()->data(kMarkerTagRole).toInt())];
  fLocalMarkers[0] = m.StartDateTime;
  fLocalMarkers[1] = m.LastDateTime;
  UpdateMarkerLabel(0);
  UpdateMarkerLabel(1);
  UpdateMarkedCaption();
  // Mark 0 has to become the active one before MarkerGoto, which jumps to whichever mark is
  // active.
  SelectMarkerCommand(0);
  ShowMarkerDrawer(false);
  MarkerGoto();
}

void TMainForm::ShowExtractFiles() {
  CloseMenu();
  TSelectFileForm* browser = fModules.SelectFileForm;
  if (!browser) return;
  const std::string root = fModules.SettingsForm ? fModules.SettingsForm->AudioExtractPath() : std::string();
  browser->SetOnSelect(nullptr);
  browser->SetRootPath(root);
  browser->SetFileTypes(".mp3");
  if (fModules.ExtractAudio) browser->SetSelectedPath(fModules.ExtractAudio->LastUsedExtractPath());
  // rfind with position 0 is a starts-with test: a last used path outside the root falls back to
  // the root.
  if (browser->SelectedPath().rfind(root, 0) != 0) browser->SetSelectedPath(root);
  browser->SetCaption("Play Extracted Audio");
  ShowFormCentered(*browser);
}

}  // namespace tw
