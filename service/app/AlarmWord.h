#pragma once
// The service's alarm word: from the engine's status of a channel group,
// the alarms of its two channels (a recorder that failed, audio that is
// silent, a delayed player or an archiver that failed), and the errors of
// its parts that came since the status before, for the event log.
#include <string>
#include <vector>

#include "service/engine/ArchiveStatus.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {

// The full scale of the 16-bit peaks, and the silence peak of a group whose
// level cannot be read (-36 dB).
constexpr int kFullScalePeak = 32767;
constexpr int kDefaultSilencePeak = 508;

// An error of a part for the event log ("The <Part> reported an error.
// <Detail>"); an empty detail is not logged.
struct TComponentError {
  std::string Part;
  std::string Detail;
};

// The error texts the status holds, part by part: the recorder, the delayed
// players, the archivers.
std::vector<TComponentError> StatusErrors(int group, const TArchiveChannelRecorderStatus& status);

// The alarms of the group's status `now`; each error that came since the
// status `last` of the evaluation before is added to errors, in the order of
// StatusErrors. A running recorder whose silence-time peak is at or below
// silencePeak is silent.
TAudioLoggerAlarms GroupAlarms(int group, const TArchiveChannelRecorderStatus& now,
                               const TArchiveChannelRecorderStatus& last, int silencePeak,
                               std::vector<TComponentError>& errors);

}  // namespace tw
