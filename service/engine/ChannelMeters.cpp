// The peak meters of a channel group's recorder and delayed players.
#include "service/engine/ChannelTable.h"

namespace tw {

namespace {

// The silence meters take one reading in this many refreshes.
constexpr int32_t kSilenceReadingEvery = 10;

struct TPartMeters {
  TArchiveChannelStatus& Status;
  TMaxStereoLevel& Peak;
  TMaxStereoLevel* Silence;
};

// The part's level into its peak meter, and (when due) its peak into its
// silence meter; both meters' peaks into its status.
void UpdatePartMeters(const TPartMeters& p, bool silenceReadingDue) {
  TArchiveChannelStatus& s = p.Status;
  p.Peak.AddReading(s.Status.LeftLevel, s.Status.RightLevel);
  s.LeftPeak = p.Peak.LeftMax();
  s.RightPeak = p.Peak.RightMax();
  if (!p.Silence) return;
  if (silenceReadingDue) p.Silence->AddReading(s.LeftPeak, s.RightPeak);
  s.SilenceIntervalLeftPeak = p.Silence->LeftMax();
  s.SilenceIntervalRightPeak = p.Silence->RightMax();
}

}  // namespace

void UpdateChannelMeters(TArchiveRecorder& ch) {
  TArchiveChannelRecorderStatus& s = ch.LastStatus;
  // The recorder's silence meter counts the refreshes; the players' take
  // their readings on the same refresh as it.
  bool due = false;
  if (ch.RecordSilenceDetectLevel && ++ch.SilenceDetectLevelDelay >= kSilenceReadingEvery) {
    ch.SilenceDetectLevelDelay = 1;
    due = true;
  }
  UpdatePartMeters({s.Recorder, ch.RecordPeakLevel, ch.RecordSilenceDetectLevel.get()}, due);
  const bool playersDue = ch.SilenceDetectLevelDelay == 1;
  UpdatePartMeters({s.DelayPlayer1, ch.Player1PeakLevel, ch.Player1SilenceDetectLevel.get()}, playersDue);
  UpdatePartMeters({s.DelayPlayer2, ch.Player2PeakLevel, ch.Player2SilenceDetectLevel.get()}, playersDue);
}

}  // namespace tw
