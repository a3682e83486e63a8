// The archive side of the commands: the date and time parameters, the search
// for the clips of a time range, and the list of recording sessions.
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>

#include "service/commands/ClientCommands.h"
#include "service/commands/ArchiveTimeline.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "shared/datatree/DataTree.h"
#include "core/Files.h"
#include "core/Numbers.h"

namespace tw {

namespace {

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

struct FoundClip {
  std::string File;
  TArchiveEntry Entry;
  DayTime Start = 0;
  DayTime End = 0;  // planned, for one being recorded
  double Bytes = 0;  // the whole entry's bytes
};

using SizeOfFile = std::function<int64_t(const std::string&)>;

// The clips of a range as it is gathered: the files, where the range begins
// in the first and ends in the last, and the times it spans.
struct RangeClips {
  std::vector<FoundClip> Clips;
  DayTime RangeStart = 0, RangeEnd = 0;
  double Skip = 0;        // bytes of the first clip before the range
  DayTime LastStart = 0;  // where the bytes LastBytes of the last clip begin
  double LastBytes = 0;
};

// The first clip, from the asked start on: a reply holds the time asked for,
// no more, wherever it lies inside the clip.
RangeClips FromFirstClip(const FoundClip& first, DayTime at) {
  RangeClips r;
  r.Clips.push_back(first);
  r.RangeStart = first.Start;
  r.RangeEnd = first.End;
  r.LastBytes = first.Bytes;
  if (at > first.Start && first.End > first.Start) {
    r.Skip = first.Entry.ByteAt(at);
    r.LastBytes -= r.Skip;
    r.RangeStart = at;
  }
  r.LastStart = r.RangeStart;
  return r;
}

// The following entries of the run, from `next` on, up to End. A refused
// entry ends a run: what follows it is not known to be continuous with what
// went before. So does a clip whose file is missing: the range holds the
// audio before it and ends where that ends.
void AddFollowingClips(RangeClips& r, const std::vector<TArchiveEntry>& entries, size_t next, size_t last,
                       DayTime End, const std::function<FoundClip(const TArchiveEntry&)>& found,
                       const SizeOfFile& sizeOf) {
  DayTime examinedEnd = r.Clips.front().End;
  for (size_t j = next; examinedEnd < End && j <= last; ++j) {
    const TArchiveEntry& e = entries[j];
    // The clips of a session follow each other without a gap. One that
    // starts more than a second before the end of the one before belongs to
    // a clock that was set back, and its audio to another time: the range
    // ends. One that starts later follows a hole (audio the recorder lost,
    // or a clock set ahead): the range goes on with it, so that it holds the
    // audio on both sides of the hole at their times.
    if (e.Start < examinedEnd - kOneSecond) break;
    examinedEnd = e.End();
    // A clip shorter than a second continues the range as well: left out,
    // its audio would be missing inside the range (the first clip after a
    // restart may end on a whole minute just after it starts).
    if (e.Start < End) {
      FoundClip clip = found(e);
      if (sizeOf(clip.File) < 0) break;
      r.Clips.push_back(std::move(clip));
      r.LastBytes = r.Clips.back().Bytes;
      r.LastStart = e.Start;
      r.RangeEnd = e.End();
    }
  }
  // The end inside the last clip.
  if (End < r.RangeEnd && r.RangeEnd > r.LastStart) {
    const FoundClip& lastClip = r.Clips.back();
    r.LastBytes = lastClip.Entry.ByteAt(End) - (r.Clips.size() == 1 ? r.Skip : 0);
    r.RangeEnd = End;
  }
}

// A clip still being recorded carries its planned length and estimated
// size: positions beyond the bytes its file holds are cut to them, and the
// range then ends at the time of the last recorded byte. A clip of which
// nothing is recorded yet is left out. lastPos: the range's end in its last
// clip.
void CutToRecordedBytes(RangeClips& r, int64_t& lastPos, const SizeOfFile& sizeOf) {
  for (;;) {
    const FoundClip& last = r.Clips.back();
    const int64_t actual = sizeOf(last.File);
    if (actual < 0) break;  // a missing file is reported when the stream takes it
    if (lastPos > actual) {
      lastPos = actual;
      const DayTime recordedEnd = last.Entry.TimeAtByte(static_cast<double>(actual));
      if (recordedEnd < r.RangeEnd) r.RangeEnd = recordedEnd;
    }
    if (lastPos > 0 || r.Clips.size() == 1) break;
    r.Clips.pop_back();
    const FoundClip& prev = r.Clips.back();
    r.RangeEnd = prev.End;
    lastPos = RoundHalfEven(prev.Bytes);  // used to its end
  }
}

// The positions and the bytes of the range; none when it holds no byte.
std::optional<TArchiveClipRange> PlaceRange(RangeClips& r, const SizeOfFile& sizeOf) {
  TArchiveClipRange result;
  result.FirstFileOffset = RoundHalfEven(r.Skip);
  int64_t lastPos = RoundHalfEven(r.LastBytes) + (r.Clips.size() == 1 ? result.FirstFileOffset : 0);
  CutToRecordedBytes(r, lastPos, sizeOf);
  const int64_t firstSize = sizeOf(r.Clips.front().File);
  if (firstSize >= 0 && result.FirstFileOffset > firstSize) result.FirstFileOffset = firstSize;
  if (r.Clips.size() == 1 && lastPos <= result.FirstFileOffset) return std::nullopt;
  if (r.Clips.size() == 1) {
    result.TotalBytes = lastPos - result.FirstFileOffset;
  } else {
    auto fileBytes = [&](const FoundClip& c) {
      const int64_t size = sizeOf(c.File);
      return size >= 0 ? size : RoundHalfEven(c.Bytes);
    };
    result.TotalBytes = fileBytes(r.Clips.front()) - result.FirstFileOffset + lastPos;
    for (size_t k = 1; k + 1 < r.Clips.size(); ++k) result.TotalBytes += fileBytes(r.Clips[k]);
  }
  result.LastFileMaxPosition = lastPos;
  result.RangeStart = r.RangeStart;
  result.RangeEnd = r.RangeEnd;
  const FoundClip& first = r.Clips.front();
  if (first.End > first.Start) result.FirstClipKbps = first.Bytes * 8 / 1000 / ((first.End - first.Start) * 86400);
  for (const FoundClip& c : r.Clips) result.ClipFiles.push_back(c.File);
  return result;
}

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
    const std::shared_ptr<const TArchiveTimeline> timeline = CurrentArchiveTimeline(IndexFileName);
    if (!timeline) {
      Error = kMsgAccessIndex;
      return std::nullopt;
    }
    if (timeline->Entries().empty()) {
      Error = kMsgNoAudio;
      return std::nullopt;
    }
    // The entry of the earliest time in the range that a session serves: the
    // newest recording of its time. The range ends where a newer session
    // begins to claim its times.
    const auto place = timeline->FindStart(Start, End);
    if (!place) {
      Error = kMsgNoStart;
      return std::nullopt;
    }
    End = std::min(End, place->HiddenFrom);
    auto found = [&](const TArchiveEntry& e) {
      return FoundClip{timeline->ClipFileName(IndexFileName, e), e, e.Start, e.End(), e.Bytes()};
    };
    const SizeOfFile sizeOf = [FileSize](const std::string& f) { return FileSize ? FileSize(f) : FileSizeOf(f); };
    const FoundClip first = found(timeline->Entries()[place->Entry]);
    if (sizeOf(first.File) < 0) {
      Error = kMsgNoStart;  // its file is gone: no audio before it to serve
      return std::nullopt;
    }
    RangeClips clips = FromFirstClip(first, place->At);
    AddFollowingClips(clips, timeline->Entries(), place->Entry + 1, timeline->Runs()[*timeline->RunOf(place->Entry)].Last,
                      End, found, sizeOf);
    std::optional<TArchiveClipRange> range = PlaceRange(clips, sizeOf);
    if (!range) Error = kMsgNoStart;
    return range;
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
    // A row per session (a run of its entries; an entry whose numbers cannot
    // be right is refused by the reader and ends the run), from its first
    // clip of a second or more on. Its start and end bound its clips: after
    // a hole (audio the recorder lost) the end moves to the next clip's. A
    // clip still being recorded counts with what its file holds so far (up
    // to the time of its last byte, as the ranges map it).
    for (const TArchiveRun& run : timeline->Runs()) {
      if (run.RowFirst > run.Last || !(run.RowTo > run.RowFrom)) continue;
      Text += "\"" + FormatFloat(run.RowFrom) + "\",\"" + FormatFloat(run.RowTo) + "\",\"" + FormatFloat(run.RowBytes) +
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
