// The alarm word of a channel group's status.
#include "service/app/AlarmWord.h"

#include "service/engine/PartNames.h"
#include "shared/config/ChannelRef.h"

namespace tw {

namespace {

using TPartStatusProc = const TArchiveChannelStatus& (*)(const TArchiveChannelRecorderStatus&, int side);
using TPartNameProc = std::string (*)(TChannelRef);

// A part of each side of a group: its status, the alarm (of channel 1) its
// failure raises, its name.
struct TSidePart {
  TPartStatusProc Status;
  TAudioLoggerAlarm Alarm;
  TPartNameProc Name;
};

// In the order of their errors and alarms.
constexpr TSidePart kSideParts[] = {
    {[](const TArchiveChannelRecorderStatus& s, int side) -> const TArchiveChannelStatus& {
       return DelayPlayerStatus(s, side);
     },
     C1_Delay, DelayPlayerName},
    {[](const TArchiveChannelRecorderStatus& s, int side) -> const TArchiveChannelStatus& {
       return ArchiverStatus(s, side);
     },
     C1_Archiver, ArchiverName},
};

// Takes the alarm as channel 1 has it and returns the matching bit for the given channel, so the
// bits of several channels and parts can be ORed into one word.
TAudioLoggerAlarms ChannelAlarm(TChannelRef channel, TAudioLoggerAlarm kind) {
  return AlarmBit(GetChannelAlarm(static_cast<uint16_t>(channel.Channel()), kind));
}

bool Failed(const TArchiveChannelStatus& s) { return s.Status.State == kStateFailed; }

int32_t SilencePeak(const TArchiveChannelStatus& s, int side) {
  return side == 0 ? s.SilenceIntervalLeftPeak : s.SilenceIntervalRightPeak;
}

// The recorder's alarms: both channels when it failed; each silent channel
// while it runs.
TAudioLoggerAlarms RecorderAlarms(int group, const TArchiveChannelStatus& now, const TArchiveChannelStatus& last,
                                  int silencePeak, std::vector<TComponentError>& errors) {
  TAudioLoggerAlarms alarms = 0;
  const std::string name = RecorderName(group);
  // A failed recorder skips the silence check, so the group gets either the failure or the silence
  // alarms, and none from the recorder in any other state.
  if (Failed(now)) {
    for (int side = 0; side < kChannelsPerGroup; ++side) alarms |= ChannelAlarm({group, side}, C1_Rec);
    // Only the change into the failed state adds the text; the alarm bits stay up for as long as
    // the state lasts.
    if (!Failed(last)) errors.push_back({name, now.ErrorString});
  } else if (now.Status.State == kStateRunning) {
    for (int side = 0; side < kChannelsPerGroup; ++side) {
      // A peak equal to the threshold is silent: with 508, a side at 508 raises the alarm and one
      // at 509 does not.
      if (SilencePeak(now, side) > silencePeak) continue;
      const TChannelRef channel{group, side};
      alarms |= ChannelAlarm(channel, C1_RecAudio);
      // Needs the previous peak above the threshold, so a side that stays silent is logged once
      // while its alarm bit is set at every evaluation.
      if (SilencePeak(last, side) > silencePeak)
        errors.push_back({name, "Audio silence detected on channel " + std::to_string(channel.Number()) + "!"});
    }
  }
  return alarms;
}

}  // namespace

std::vector<TComponentError> StatusErrors(int group, const TArchiveChannelRecorderStatus& status) {
  std::vector<TComponentError> errors{{RecorderName(group), status.Recorder.ErrorString}};
  // Parts without an error add an entry with an empty text; ReportComponentError drops those.
  for (const TSidePart& part : kSideParts)
    for (int side = 0; side < kChannelsPerGroup; ++side)
      errors.push_back({part.Name({group, side}), part.Status(status, side).ErrorString});
  return errors;
}

TAudioLoggerAlarms GroupAlarms(int group, const TArchiveChannelRecorderStatus& now,
                               const TArchiveChannelRecorderStatus& last, int silencePeak,
                               std::vector<TComponentError>& errors) {
  // The recorder goes first, which puts its texts ahead of those of the parts; errors is appended
  // to, not cleared.
  TAudioLoggerAlarms alarms = RecorderAlarms(group, now.Recorder, last.Recorder, silencePeak, errors);
  for (const TSidePart& part : kSideParts)
    for (int side = 0; side < kChannelsPerGroup; ++side) {
      const TArchiveChannelStatus& s = part.Status(now, side);
      if (!Failed(s)) continue;
      const TChannelRef channel{group, side};
      alarms |= ChannelAlarm(channel, part.Alarm);
      // A part that recovers and fails again is logged again, since the comparison reaches back
      // only one status.
      if (!Failed(part.Status(last, side))) errors.push_back({part.Name(channel), s.ErrorString});
    }
  return alarms;
}

}  // namespace tw
