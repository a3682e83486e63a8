/*
 * Walks the channel groups in order, replaces option values that lie outside their range and
 * returns one entry for each replacement. A TLimiter made for each group carries the group number
 * and appends to the shared result list. The mode comes first, since it decides whether the rest
 * of the group is looked at and whether the second channel counts. An empty result means that
 * nothing was changed.
 */
#include "shared/config/OptionLimits.h"

namespace tw {

namespace {

class TLimiter {
 public:
  TLimiter(int group, std::vector<TOptionLimit>& out) : fGroup(group), fOut(out) {}

  // Brings value into the range; an out-of-range value becomes `used`, or
  // the nearer end when used is not given. `unit` follows the range in the
  // text.
  template <typename T>
  void Range(const char* key, T& value, TOptionRange range, const char* unit = "",
             const int64_t* used = nullptr) {
    const int64_t v = static_cast<int64_t>(value);
    if (range.Holds(v)) return;
    // With the range 30 to 240, 15 becomes 30 and 300 becomes 240, unless used names a fixed
    // replacement.
    const int64_t u = used ? *used : (v < range.Min ? range.Min : range.Max);
    Note(key, std::to_string(v), std::to_string(u),
         std::to_string(range.Min) + " to " + std::to_string(range.Max) + unit);
    value = static_cast<T>(u);
  }

 private:
  void Note(const char* key, const std::string& given, const std::string& used, const std::string& range) {
    TOptionLimit l;
    l.Group = fGroup;
    l.Key = key;
    l.Given = given;
    l.Used = used;
    l.Text = l.Key + "=" + given + " in section \"" + ChannelGroupSection(fGroup) + "\" is out of range (" + range +
             "); " + used + " is used.";
    fOut.push_back(std::move(l));
  }

  int fGroup;
  std::vector<TOptionLimit>& fOut;
};

}  // namespace

std::vector<TOptionLimit> LimitLoggerOptions(TAudioLoggerOptions& options) {
  std::vector<TOptionLimit> out;
  for (int g = 0; g < options.Count(); ++g) {
    TAudioLoggerChannelOptions* o = options.ChannelGroup(g);
    if (!o) continue;
    TLimiter l(g, out);
    // A mode the logger does not know records the input as one stereo channel.
    const int64_t stereo = acm_Stereo;
    l.Range("Mode", o->Mode, kModeRange, "", &stereo);
    // An unknown mode has just become stereo, so such a group goes on to the other checks; a group
    // that is off keeps whatever values it has.
    if (o->Mode == acm_Off) continue;
    const bool dualMono = o->Mode == acm_DualMono;
    const int64_t rate = 48000;
    // A rate out of range at either end becomes 48000: 4000 is not raised to 8000.
    l.Range("RecordDeviceSampleRate", o->RecordDeviceSampleRate, kRecordDeviceSampleRateRange, "", &rate);
    const char* delays = " in 100-ns units, 5:59:59";
    l.Range("PlayerDelay1", o->PlayerDelay1, kPlayerDelayRange, delays);
    if (dualMono) l.Range("PlayerDelay2", o->PlayerDelay2, kPlayerDelayRange, delays);
    l.Range("SilenceDetectSeconds", o->SilenceDetectSeconds, kSilenceDetectSecondsRange);
    l.Range("SilenceDetectAudioLevel", o->SilenceDetectAudioLevel, kSilenceDetectAudioLevelRange);
    if (o->ArchiveEnabled1) {
      l.Range("ArchiveSplitTimeMinutes1", o->ArchiveSplitTimeMinutes1, kArchiveSplitTimeMinutesRange);
      l.Range("ArchiveMaxDays1", o->ArchiveMaxDays1, kArchiveMaxDaysRange);
      l.Range("ArchiveBitRate1", o->ArchiveBitRate1, kArchiveBitRateRange);
    }
    // The second archive counts only in dual mono; in stereo its values stay unchecked even when
    // it is enabled.
    if (o->ArchiveEnabled2 && dualMono) {
      l.Range("ArchiveSplitTimeMinutes2", o->ArchiveSplitTimeMinutes2, kArchiveSplitTimeMinutesRange);
      l.Range("ArchiveMaxDays2", o->ArchiveMaxDays2, kArchiveMaxDaysRange);
      l.Range("ArchiveBitRate2", o->ArchiveBitRate2, kArchiveBitRateRange);
    }
  }
  return out;
}

}  // namespace tw
