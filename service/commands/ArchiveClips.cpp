// The archive side of the commands: the date and time parameters, the search
// for the clips of a time range, and the list of recording sessions.
#include <algorithm>
#include <cmath>
#include <exception>

#include "service/commands/ClientCommands.h"
#include "service/commands/ArchiveTimeline.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "shared/datatree/DataTree.h"
#include "core/Files.h"
#include "core/Numbers.h"

namespace tw {

namespace {

constexpr double kMsPerDay = 86400000.0;

const char* const kMsgAccessIndex = "Unable to access the audio archive index!";
const char* const kMsgNoAudio = "There is no audio in the archive!";
const char* const kMsgNoStart = "The specified start time does not exist in the audio archive!";
const char* const kMsgNoRange = "The specified time range does not exist in the audio archive!";

// The digits of text[from, from + count) as a number; none when any is not a digit.
std::optional<int> DigitsAt(const std::string& text, size_t from, size_t count) {
  if (text.size() < from + count) return std::nullopt;
  int v = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Bytes of an entry as the search counts them: a clip still being recorded
// carries its estimate, 1 % above the planned size.
double EntryBytes(const TArchiveEntry& e) { return e.Recording() ? e.FileSize / 1.01 : e.FileSize; }

struct FoundClip {
  std::string File;
  DayTime Start = 0;
  DayTime End = 0;
  double Bytes = 0;  // the whole entry's bytes
};

}  // namespace

std::string ArchiveIndexFileName(const std::string& BaseDataPath, int Channel) {
  return ArchiveDatabaseFileName(BaseDataPath, int64_t{Channel} + 1);
}

std::string ChannelImageFileName(const std::string& BaseDataPath, int Channel) {
  return ServerImageFileName(BaseDataPath, int64_t{Channel} + 1);
}

std::optional<DayTime> ParseDateTimeParams(const std::string& DateText, const std::string& TimeText, DayTime Default,
                                           std::string& Error) {
  Error.clear();
  DayTime date = std::floor(Default);
  DayTime time = Default - std::floor(Default);
  if (!DateText.empty()) {
    auto y = DigitsAt(DateText, 0, 4), m = DigitsAt(DateText, 4, 2), d = DigitsAt(DateText, 6, 2);
    if (!y || !m || !d || !TryEncodeDate(*y, *m, *d, date))
      Error = "The specified date \"" + DateText + "\" is not formated correctly (yyyymmdd)!";
  }
  if (!TimeText.empty()) {
    auto h = DigitsAt(TimeText, 0, 2), n = DigitsAt(TimeText, 2, 2), s = DigitsAt(TimeText, 4, 2);
    if (!h || !n || !s || !TryEncodeTime(*h, *n, *s, 0, time))
      Error = "The specified time \"" + TimeText + "\" is not formated correctly (hhmmss)!";
  }
  if (!Error.empty()) return std::nullopt;
  return date + time;
}

std::optional<TArchiveClipRange> FindArchiveClips(const std::string& IndexFileName, DayTime Start, DayTime End,
                                                  std::string& Error, TClipFileSizeProc FileSize) {
  Error.clear();
  if (!(End > Start)) {
    Error = kMsgNoRange;
    return std::nullopt;
  }
  try {
    const std::shared_ptr<const TArchiveTimeline> current = CurrentArchiveTimeline(IndexFileName);
    if (!current) {
      Error = kMsgAccessIndex;
      return std::nullopt;
    }
    const TArchiveTimeline& timeline = *current;
    if (timeline.Entries().empty()) {
      Error = kMsgNoAudio;
      return std::nullopt;
    }

    // The entry of the earliest time in the range that a session serves: the
    // newest recording of its time. The range ends where a newer session
    // begins to claim its times.
    const auto place = timeline.FindStart(Start, End);
    if (!place) {
      Error = kMsgNoStart;
      return std::nullopt;
    }
    End = std::min(End, place->HiddenFrom);
    const std::vector<TArchiveEntry>& entries = timeline.Entries();
    const TArchiveRun& run = timeline.Runs()[*timeline.RunOf(place->Entry)];
    auto found = [&](const TArchiveEntry& e) {
      return FoundClip{timeline.ClipFileName(IndexFileName, e), e.Start, e.End(), EntryBytes(e)};
    };

    std::vector<FoundClip> clips;
    const FoundClip first = found(entries[place->Entry]);
    clips.push_back(first);
    DayTime rangeStart = first.Start, rangeEnd = first.End;
    double b = first.Bytes, skip = 0;
    // The range takes the clip from its asked start on, wherever that lies
    // inside the clip: a reply holds the time asked for, no more.
    if (place->At > first.Start && first.End > first.Start) {
      skip = b * (place->At - first.Start) / (first.End - first.Start);
      b -= skip;
      rangeStart = place->At;
    }

    // The following entries of the same session up to the range end.
    DayTime lastStart = rangeStart;  // where the last used clip's bytes b begin
    DayTime examinedEnd = first.End;
    // A refused entry ends the session's run: what follows it is not known
    // to be continuous with what went before.
    for (size_t j = place->Entry + 1; examinedEnd < End && j <= run.Last; ++j) {
      const TArchiveEntry& e = entries[j];
      const DayTime es = e.Start, ee = e.End();
      // The clips of a session follow each other without a gap. One that
      // starts more than a second before the end of the one before belongs
      // to a clock that was set back, and its audio to another time: the
      // range ends. One that starts later follows a hole (audio the
      // recorder lost, or a clock set ahead): the range goes on with it, so
      // that it holds the audio on both sides of the hole at their times.
      if (es < examinedEnd - kOneSecond) break;
      examinedEnd = ee;
      // A clip shorter than a second continues the range as well: left
      // out, its audio would be missing inside the range (the first clip
      // after a restart may end on a whole minute just after it starts).
      if (es < End) {
        clips.push_back(found(e));
        b = clips.back().Bytes;
        lastStart = es;
        rangeEnd = ee;
      }
    }

    // The end inside the last clip.
    if (End < rangeEnd && rangeEnd > lastStart) {
      b = b * (End - lastStart) / (rangeEnd - lastStart);
      rangeEnd = End;
    }

    TArchiveClipRange result;
    result.FirstFileOffset = RoundHalfEven(skip);
    int64_t lastPos = RoundHalfEven(b) + (clips.size() == 1 ? result.FirstFileOffset : 0);

    // A clip still being recorded carries its planned length and estimated
    // size: positions beyond the bytes its file holds are cut to them, and
    // the range then ends at the time of the last recorded byte. A clip of
    // which nothing is recorded yet is left out.
    auto sizeOf = [&](const std::string& f) { return FileSize ? FileSize(f) : FileSizeOf(f); };
    for (;;) {
      const FoundClip& last = clips.back();
      int64_t actual = sizeOf(last.File);
      if (actual < 0) break;  // a missing file is reported when the stream takes it
      if (lastPos > actual) {
        lastPos = actual;
        DayTime recordedEnd =
            last.Bytes > 0 ? last.Start + (last.End - last.Start) * (static_cast<double>(actual) / last.Bytes)
                           : last.Start;
        if (recordedEnd < rangeEnd) rangeEnd = recordedEnd;
      }
      if (lastPos > 0 || clips.size() == 1) break;
      clips.pop_back();
      const FoundClip& prev = clips.back();
      rangeEnd = prev.End;
      lastPos = RoundHalfEven(prev.Bytes);  // used to its end
    }
    int64_t firstSize = sizeOf(clips.front().File);
    if (firstSize >= 0 && result.FirstFileOffset > firstSize) result.FirstFileOffset = firstSize;
    if (clips.size() == 1 && lastPos <= result.FirstFileOffset) {
      Error = kMsgNoStart;
      return std::nullopt;
    }

    if (clips.size() == 1) {
      result.TotalBytes = lastPos - result.FirstFileOffset;
    } else {
      auto fileBytes = [&](const FoundClip& c) {
        int64_t s = sizeOf(c.File);
        return s >= 0 ? s : RoundHalfEven(c.Bytes);
      };
      result.TotalBytes = fileBytes(clips.front()) - result.FirstFileOffset + lastPos;
      for (size_t k = 1; k + 1 < clips.size(); ++k) result.TotalBytes += fileBytes(clips[k]);
    }
    result.LastFileMaxPosition = lastPos;
    result.RangeStart = rangeStart;
    result.RangeEnd = rangeEnd;
    if (first.End > first.Start) result.FirstClipKbps = first.Bytes * 8 / 1000 / ((first.End - first.Start) * 86400);
    for (const FoundClip& c : clips) result.ClipFiles.push_back(c.File);
    return result;
  } catch (const std::exception& e) {
    Error = e.what();
    return std::nullopt;
  }
}

bool ListSessionsText(const std::string& IndexFileName, std::string& Text, std::string& Error) {
  Text.clear();
  Error.clear();
  try {
    const std::shared_ptr<const TArchiveTimeline> timeline = CurrentArchiveTimeline(IndexFileName);
    if (!timeline) {
      Error = kMsgAccessIndex;
      return false;
    }
    Text = "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n";
    const std::vector<TArchiveEntry>& entries = timeline->Entries();
    const std::vector<size_t>& recording = timeline->Recording();
    auto nextRecording = recording.begin();
    // A row per session (a run of its entries; an entry whose numbers cannot
    // be right is refused by the reader and ends the run), from its first
    // clip of a second or more on. Its start and end bound its clips: after
    // a hole (audio the recorder lost) the end moves to the next clip's. A
    // clip still being recorded counts with what its file holds so far.
    for (const TArchiveRun& run : timeline->Runs()) {
      if (run.RowFirst > run.Last) continue;
      DayTime rowEnd = run.RowTo;
      double rowBytes = run.RowBytes;
      while (nextRecording != recording.end() && *nextRecording < run.RowFirst) ++nextRecording;
      for (; nextRecording != recording.end() && *nextRecording <= run.Last; ++nextRecording) {
        const TArchiveEntry& e = entries[*nextRecording];
        const double planned = e.FileSize / 1.01;
        const int64_t actual = FileSizeOf(timeline->ClipFileName(IndexFileName, e));
        if (actual <= 0 || planned <= 1) continue;
        const double factor = static_cast<double>(actual) / planned;
        rowEnd = std::max(rowEnd, e.Start + e.Length * factor / kMsPerDay);
        rowBytes += planned * factor;
      }
      if (rowEnd > run.RowFrom)
        Text += "\"" + FormatFloat(run.RowFrom) + "\",\"" + FormatFloat(rowEnd) + "\",\"" + FormatFloat(rowBytes) +
                "\"\r\n";
    }
    return true;
  } catch (const std::exception& e) {
    Text.clear();
    Error = e.what();
    return false;
  }
}

}  // namespace tw
