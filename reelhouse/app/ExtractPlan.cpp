/*
 * Turns recorded session parts into clip items and then into a list of output files, all by time
 * arithmetic on day fractions. AddMarkClip and RangeClips look sessions up in a TSessionList and
 * hand the cut times to AddClipItem. BuildExtractPlan and CountFiles take such a list and split
 * each part at the maximum file length. Comparisons carry kEpsilon so that rounding in the
 * fractions can not add or drop a file. A failed BuildExtractPlan leaves an empty plan behind.
 */
#include "reelhouse/app/ExtractPlan.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "client/classic/FormatStringProcs.h"
#include "client/classic/SessionLists.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "client/fileshare/GfsGlobals.h"
#include "platform/time/DateFormat.h"

namespace tw {

namespace {

// Times closer than a millisecond are one moment.
constexpr DayTime kEpsilon = 0.001 / 86400;

// Compares the normalised texts only, without asking the file system. The slash at the end of base
// keeps "/out" from accepting "/outer/a.mp3", and the folder itself does not count as within.
bool Within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string p = path.lexically_normal().string(), f = folder.lexically_normal().string();
  const std::string base = f.empty() || f.back() == '/' ? f : f + "/";
  return p.rfind(base, 0) == 0 && p.size() > base.size();
}

}  // namespace

void AddClipItem(TFileItemList& List, int Channel, DayTime Start, DayTime End, DayTime RequestEnd,
                 DayTime SessionStart, DayTime SessionEnd, double SessionBytes) {
  const DayTime sessionLength = SessionEnd - SessionStart;
  TFileItem item;
  item.FileName = FormatDateTime("yy_mm_dd hh_nn_ss ddd", Start);
  item.FileId = BuildMp3Request(Channel, Start, RequestEnd);
  // A clip of 60 seconds from a session of 3600 seconds and 3,600,000 bytes gets 60,000 bytes.
  item.ByteSize = sessionLength > 0 ? RoundHalfEven(SessionBytes * (End - Start) / sessionLength) : 0;
  item.CreatedDateTime = Start;
  item.ModifiedDateTime = End;
  List.Append(item);
}

bool AddMarkClip(TFileItemList& List, TSessionList& Sessions, int Channel, DayTime MarkStart, DayTime MarkEnd) {
  DayTime ss = 0, se = 0;
  double bytes = 0;
  if (!Sessions.FindSessionInRange(MarkStart, MarkEnd, ss, se, bytes)) return false;
  const DayTime start = std::max(MarkStart, ss), end = std::min(MarkEnd, se);
  if (end - start <= kOneSecond + kEpsilon) return false;
  AddClipItem(List, Channel, start, end, end, ss, se, bytes);
  return true;
}

void RangeClips(TFileItemList& List, TSessionList& Sessions, int Channel, DayTime StartTime, DayTime EndTime) {
  List.Clear();
  DayTime p = StartTime;
  for (;;) {
    DayTime ss = 0, se = 0;
    double bytes = 0;
    if (!Sessions.FindSessionInRange(p, EndTime, ss, se, bytes)) break;
    const DayTime start = std::max(p, ss), end = std::min(se, EndTime);
    AddClipItem(List, Channel, start, end, EndTime, ss, se, bytes);
    // Moving p past the part just added is what makes the search advance; without it the same
    // session would be found again.
    p = end + 2 * kOneSecond;
    if (end >= EndTime - kEpsilon) break;
  }
}

int CountFiles(const TFileItemList& Sessions, int MaxFileMinutes) {
  const DayTime maxFile = (MaxFileMinutes < 1 ? 30 : MaxFileMinutes) * kOneMinute;
  int files = 0;
  for (int i = 0; i < Sessions.Count(); ++i) {
    const TFileItem* s = Sessions[i];
    const double h = (s->ModifiedDateTime - s->CreatedDateTime) / maxFile;
    // The small addition lets a quotient such as 2.9999999999 count as 3. Whole can then exceed h,
    // so the remainder is held at 0.
    const double whole = std::floor(h + 1e-9);
    const DayTime remainder = std::max(0.0, h - whole) * maxFile;
    // A rest of up to a minute joins the last full file: with 30 minutes, 95 minutes make 4 files
    // and 90.5 minutes make 3.
    if (remainder > kOneMinute + kEpsilon)
      files += static_cast<int>(whole) + 1;
    else if (whole >= 1)
      files += static_cast<int>(whole);
    else if (remainder > kOneSecond + kEpsilon)
      files += 1;
  }
  return files;
}

bool StationFolderName(const std::string& Station, std::string& Name) {
  // Name is written even when the result is false. An empty name is accepted.
  Name = SafeFileName(Trim(Station));
  return Name.empty() || IsPlainFileName(Name);
}

bool BuildExtractPlan(const std::string& StationName, int Channel, unsigned FolderOptions,
                      const TFileItemList& Sessions, const std::string& DestinationPath, int MaxMinutes,
                      int OverlapSeconds, TExtractPlan& Plan, std::string& Error) {
  Plan = TExtractPlan{};
  std::string station;
  // An unusable station text matters only when the options ask for the dated path name.
  if (!StationFolderName(StationName, station) && (FolderOptions & kDatedPathName)) {
    Error = "The station text \"" + StationName + "\" can not be used as a folder name!";
    return false;
  }
  const DayTime maxFile = std::clamp(MaxMinutes < 1 ? 30 : MaxMinutes, 1, 720) * kOneMinute;
  const DayTime overlap = std::max(0, OverlapSeconds) * kOneSecond;
  for (int i = 0; i < Sessions.Count(); ++i) {
    const TFileItem* s = Sessions[i];
    const DayTime S = s->CreatedDateTime, E = s->ModifiedDateTime;
    // A part of a second or less (a session that only touches the range)
    // makes no file.
    if (E - S <= kOneSecond + kEpsilon) continue;
    // Lengths in whole milliseconds, the resolution of the logger's times.
    const double bytes = static_cast<double>(std::max<int64_t>(s->ByteSize, 0));
    const double sessionMs = std::round((E - S) * 86400000.0);
    DayTime cur = S;
    do {
      DayTime from, to;
      // The last file takes the whole rest, so it may run up to a minute over the maximum and no
      // short tail is left. A session of 65 minutes with 30 minute files and 5 seconds of overlap
      // gives 0:00-30:00, 29:55-60:00 and 60:00-65:00.
      if (kOneMinute + maxFile >= E - cur - kEpsilon) {
        from = cur;
        to = E;
      } else {
        from = std::max(cur - overlap, S);
        to = std::min(cur + maxFile, E);
      }
      TFileItem item;
      item.FileName = DatedPathText(station, Channel, FolderOptions, from);
      item.FileId = BuildMp3Request(Channel, from, to);
      item.ByteSize = static_cast<int64_t>(std::floor(bytes * std::round((to - from) * 86400000.0) / sessionMs));
      item.CreatedDateTime = from;
      item.ModifiedDateTime = to;
      // An item name starting with a slash would replace the destination when joined; the dot in
      // front keeps it relative.
      const std::filesystem::path file = std::filesystem::path(DestinationPath) / ("." + item.FileName + ".mp3");
      if (!Within(file, DestinationPath)) {
        Error = "The file \"" + item.FileName + ".mp3\" would lie outside the destination folder!";
        Plan = TExtractPlan{};
        return false;
      }
      Plan.Items.Append(item);
      // Overlapped seconds count in both files, so the total can exceed the bytes of the sessions.
      Plan.TotalBytes += static_cast<double>(item.ByteSize);
      cur = to;
    } while (E - cur >= kOneSecond - kEpsilon);
  }
  int counted = 0;
  for (int i = 0; i < Plan.Items.Count(); ++i) {
    const TFileItem* item = Plan.Items[i];
    if (item->ModifiedDateTime - item->CreatedDateTime > kOneSecond + kEpsilon) ++counted;
  }
  Plan.FilesRequired = OverlapSeconds > 0 ? Plan.Items.Count() : counted;
  // Relies on the sessions being in time order. A plan without items keeps both times at 0 and
  // still succeeds.
  if (Plan.Items.Count() > 0) {
    Plan.StartTime = Plan.Items[0]->CreatedDateTime;
    Plan.EndTime = Plan.Items[Plan.Items.Count() - 1]->ModifiedDateTime;
  }
  return true;
}

int ExtractPercent(double BytesWritten, double TotalBytes) {
  // Written this way round, the test also catches a total that is not a number.
  if (!(TotalBytes > 0)) return 0;
  return static_cast<int>(std::clamp(RoundHalfEven(BytesWritten / TotalBytes * 100), int64_t{0}, int64_t{100}));
}

}  // namespace tw
