#include "service/skim/SkimMarkers.h"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include "shared/config/AudioLoggerOptions.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

// How the marks of a channel are kept: the first channel of a group in the
// order they were made, the second sorted by their start.
constexpr int kMarksUnsorted = -1;
constexpr int kMarksByStart = 0;

}  // namespace

TSkimMarkers::TSkimMarkers(int maxMarkersPerChannel, uint32_t markerDelayMilliSeconds, Clock* clock)
    : fMaxMarkersPerChannel(maxMarkersPerChannel),
      fMarkerDelayMilliSeconds(std::min(markerDelayMilliSeconds, kMaxMarkerDelayMilliSeconds)),
      fMarkerDelayTime(static_cast<double>(fMarkerDelayMilliSeconds) / 86400000.0),
      fClock(clock) {}

TSkimMarkers::~TSkimMarkers() = default;  // the data sets do not save on close

std::string TSkimMarkers::MarkerFileName(const std::string& storePath, int channel) {
  return JoinPath(NormalizeSlashes(storePath), "SkimData(" + std::to_string(channel + 1) + ").txt");
}

DayTime TSkimMarkers::Now() const {
  Clock& c = fClock ? *fClock : GetClock();
  FileTimeTicks t = c.NowTicks();
  t -= t % kTicksPerMs;  // millisecond resolution
  return TicksToDays(t) - fMarkerDelayTime;
}

void TSkimMarkers::SetupChannel(int channel, int sortField) {
  auto ds = std::make_unique<TCsvDataSet>();
  ds->SetReadOnly(false);
  ds->SetAutoSave(false);
  ds->SetSortField(sortField);
  ds->SetFileName(MarkerFileName(fMarkerStorePath, channel));
  try {
    ds->Open();
  } catch (const std::exception& e) {
    // no file, an empty one or one that cannot be read: start empty; the
    // file is written when the first mark is closed. Something that is
    // there but cannot be read is said.
    struct stat st {};
    if (::lstat(ds->FileName().c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_size == 0)) {
      std::string why;
      if (!ReadRegularFile(ds->FileName(), kStartupFileLimit, &why)) why.insert(0, " ");
      else why.clear();
      fLoadErrors.push_back(std::string(e.what()) + why + " The channel's marks start empty.");
      fMarkers[static_cast<size_t>(channel)].LoadRefused = true;
    }
    ds->Close();
    ds->LoadFromList({kSkimMarkerHeader});
  }
  fMarkers[static_cast<size_t>(channel)].Data = std::move(ds);
}

void TSkimMarkers::Initialize(const std::string& markerStorePath, const TAudioLoggerOptions& options) {
  std::lock_guard<std::mutex> lock(fMutex);
  for (TSkimMarkerChannel& ch : fMarkers) {
    ch.Data.reset();
    ch.StartDateTime = ch.EndDateTime = 0;
    ch.LoadRefused = false;
  }
  fMarkerStorePath = markerStorePath;
  fLoadErrors.clear();
  int groups = std::min(options.Count(), kChannelGroupCount);
  for (int g = 0; g < groups; ++g) {
    const TAudioLoggerChannelOptions* group = options.ChannelGroup(g);
    if (!group || group->Mode == acm_Off) continue;
    SetupChannel(TChannelRef::First(g).Channel(), kMarksUnsorted);
    if (group->Mode == acm_DualMono) SetupChannel(TChannelRef::Second(g).Channel(), kMarksByStart);
  }
}

std::vector<std::string> TSkimMarkers::LoadErrors() {
  std::lock_guard<std::mutex> lock(fMutex);
  return fLoadErrors;
}

bool TSkimMarkers::SaveChannel(TSkimMarkerChannel& ch, std::string* error) {
  try {
    return ch.Data->SaveToFile(ch.Data->FileName(), error);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool TSkimMarkers::SaveSkimMarkers() {
  std::lock_guard<std::mutex> lock(fMutex);
  bool ok = true;
  for (TSkimMarkerChannel& ch : fMarkers) {
    if (!ch.Data || (ch.LoadRefused && ch.Data->RecordCount() == 0)) continue;
    if (!SaveChannel(ch, nullptr)) ok = false;
  }
  return ok;
}

void TSkimMarkers::StartSkim(int channel) {
  std::lock_guard<std::mutex> lock(fMutex);
  if (channel < 0 || channel >= kSkimMarkerChannels) return;
  TSkimMarkerChannel& ch = fMarkers[static_cast<size_t>(channel)];
  if (!ch.Data || ch.StartDateTime != 0) return;
  ch.StartDateTime = Now();
}

bool TSkimMarkers::StopSkim(int channel, std::string* error) {
  std::lock_guard<std::mutex> lock(fMutex);
  if (channel < 0 || channel >= kSkimMarkerChannels) return true;
  TSkimMarkerChannel& ch = fMarkers[static_cast<size_t>(channel)];
  if (!ch.Data || ch.StartDateTime == 0) return true;
  ch.EndDateTime = Now();
  // compared in whole milliseconds: day counts do not hold 2 s exactly
  if (RoundHalfEven((ch.EndDateTime - ch.StartDateTime) * 86400000.0) < kMinMarkerMilliSeconds) return true;

  TCsvDataSet& ds = *ch.Data;
  bool posted = false;
  try {
    ds.Append();
    ds.FieldByName("UtcStartDateTime").SetAsFloat(ch.StartDateTime);
    ds.FieldByName("UtcEndDateTime").SetAsFloat(ch.EndDateTime);
    ds.Post();
    posted = true;
  } catch (const std::exception&) {
    // a table without those fields drops the mark
    try {
      ds.Cancel();
    } catch (const std::exception&) {
      // Nothing was posted, so nothing is left to undo.
    }
  }
  ch.StartDateTime = 0;
  ch.EndDateTime = 0;
  if (!posted) return true;
  try {
    ds.First();
    while (ds.RecordCount() > fMaxMarkersPerChannel) ds.Delete();
  } catch (const std::exception&) {
    // The oldest marks stay beyond the limit; the new one is saved below.
  }
  // Save now, so that a crash loses no closed mark.
  return SaveChannel(ch, error);
}

void TSkimMarkers::ReadChannelData(int channel, std::vector<std::string>& data) {
  std::lock_guard<std::mutex> lock(fMutex);
  data.clear();
  if (channel >= 0 && channel < kSkimMarkerChannels) {
    const TSkimMarkerChannel& ch = fMarkers[static_cast<size_t>(channel)];
    if (ch.Data) ch.Data->SaveToList(data);
  }
  if (data.empty()) data.push_back(kSkimMarkerHeader);
}

void TSkimMarkers::ReadChannelData(int channel, std::ostream& stream) {
  std::vector<std::string> lines;
  ReadChannelData(channel, lines);
  stream << JoinLinesCrLf(lines);
}

}  // namespace tw
