#pragma once
// What the classic player extracts, worked out before any window shows it:
// the clips of skim marks and of a player's range (one item per recorded
// session part), the dialog's estimate of the files to create, and the
// extraction window's list of files (sessions split at the maximum file
// length, with an overlap, into dated folders below the destination).
//
// Items are TFileItem entries: CreatedDateTime and ModifiedDateTime the
// part's start and end (UTC), ByteSize its bytes, FileId its clip request.
#include <string>

#include "platform/time/Clock.h"
#include "shared/util/FileList.h"

namespace tw {

class TSessionList;

inline constexpr DayTime kOneMinute = 1.0 / 1440;

// The clip item of [Start, End] of a session: "YY_MM_DD HH_NN_SS DDD" of
// the start (UTC) as its name, the session's bytes in proportion (0 for a
// session of no length).
void AddClipItem(TFileItemList& List, int Channel, DayTime Start, DayTime End, DayTime RequestEnd,
                 DayTime SessionStart, DayTime SessionEnd, double SessionBytes);
// The clip of a mark within the session that overlaps it; false (nothing
// added) without one, or when the clip is one second or shorter.
bool AddMarkClip(TFileItemList& List, TSessionList& Sessions, int Channel, DayTime MarkStart, DayTime MarkEnd);
// The list := one item per session part of [StartTime, EndTime]; a part's
// request runs to EndTime, the next part starts two seconds after the end
// of the one before at the earliest.
void RangeClips(TFileItemList& List, TSessionList& Sessions, int Channel, DayTime StartTime, DayTime EndTime);

// The dialog's estimate of the files the sessions make with files of at
// most MaxFileMinutes (30 below 1).
int CountFiles(const TFileItemList& Sessions, int MaxFileMinutes);

// The station text as a folder and file name part: SafeFileName of the
// trimmed text; false for "." and "..", which name no folder of their own.
bool StationFolderName(const std::string& Station, std::string& Name);

// The extraction window's list of files.
struct TExtractPlan {
  TFileItemList Items;    // FileName: the dated path below the destination, without ".mp3"
  double TotalBytes = 0;
  DayTime StartTime = 0;  // the first item's start
  DayTime EndTime = 0;    // the last item's end
  int FilesRequired = 0;
};
// Splits every session longer than one second into files of at most
// MaxMinutes (30 below 1, 720 above), consecutive files overlapping by
// OverlapSeconds but the last, which starts where the one before ended.
// False, with the reason in Error, when the station text names no folder
// or a file would lie outside the destination.
bool BuildExtractPlan(const std::string& StationName, int Channel, unsigned FolderOptions,
                      const TFileItemList& Sessions, const std::string& DestinationPath, int MaxMinutes,
                      int OverlapSeconds, TExtractPlan& Plan, std::string& Error);
// The progress gauge: BytesWritten of TotalBytes in whole percent, 0 for no total.
int ExtractPercent(double BytesWritten, double TotalBytes);

}  // namespace tw
