/*
 * Corrects out-of-range logger options in place and returns a note for each value it changed.
 * LimitLoggerOptions walks the channel groups and gives each one a TLimiter, which compares a
 * value with its range, replaces it if needed and appends the note to the shared list. The mode
 * has to come first, since the corrected mode decides which of the other keys are checked at all.
 */
#include "service/engine/OptionLimits.h"

namespace tw {

namespace {

// 21599 s * 10000000 = 215990000000, too large for 32 bits, hence the int64_t factor. The range
// text for the delays below repeats this number and must change with it.
constexpr int64_t kMaxPlayerDelay = (5 * 3600 + 59 * 60 + 59) * int64_t{10000000};  // 5:59:59 in 100-ns units

// Keeps a reference to the caller's list, so it must not outlive that list.
class TLimiter {
 public:
  TLimiter(int group, std::vector<TOptionLimit>& out) : fGroup(group), fOut(out) {}

  // Brings value into lo..hi; an out-of-range value becomes `used`, or the
  // nearer end when used is not given.
  template <typename T>
  void Range(const char* key, T& value, int64_t lo, int64_t hi, const char* range, const int64_t* used = nullptr) {
    const int64_t v = static_cast<int64_t>(value);
    if (v >= lo && v <= hi) return;
    // With 5 to 600 and no `used`, 900 becomes 600 and 2 becomes 5.
    const int64_t u = used ? *used : (v < lo ? lo : hi);
    // The note is made from v and u, both taken as 64-bit numbers, so enum values appear in it as
    // plain numbers.
    Note(key, std::to_string(v), std::to_string(u), range);
    value = static_cast<T>(u);
  }

 private:
  void Note(const char* key, const std::string& given, const std::string& used, const char* range) {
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
    l.Range("Mode", o->Mode, acm_Off, acm_DualMono, "0 to 2", &stereo);
    // A group that is off keeps its other values as they are, even those out of range, and gets no
    // notes for them.
    if (o->Mode == acm_Off) continue;
    // Read after the mode was corrected: an unknown mode has become stereo by now, so the keys of
    // the second channel are skipped for it.
    const bool dualMono = o->Mode == acm_DualMono;
    const int64_t rate = 48000;
    l.Range("RecordDeviceSampleRate", o->RecordDeviceSampleRate, 8000, 48000, "8000 to 48000", &rate);
    const char* delays = "0 to 215990000000 in 100-ns units, 5:59:59";
    l.Range("PlayerDelay1", o->PlayerDelay1, 0, kMaxPlayerDelay, delays);
    if (dualMono) l.Range("PlayerDelay2", o->PlayerDelay2, 0, kMaxPlayerDelay, delays);
    l.Range("SilenceDetectSeconds", o->SilenceDetectSeconds, 5, 600, "5 to 600");
    l.Range("SilenceDetectAudioLevel", o->SilenceDetectAudioLevel, -64, -3, "-64 to -3");
    if (o->ArchiveEnabled1) {
      l.Range("ArchiveSplitTimeMinutes1", o->ArchiveSplitTimeMinutes1, 30, 240, "30 to 240");
      l.Range("ArchiveMaxDays1", o->ArchiveMaxDays1, 1, 1096, "1 to 1096");
      l.Range("ArchiveBitRate1", o->ArchiveBitRate1, br_32, br_320, "0 to 13");
    }
    // The flag alone is not enough: a stereo group may have it set, yet its second archive's
    // values are neither changed nor noted.
    if (o->ArchiveEnabled2 && dualMono) {
      l.Range("ArchiveSplitTimeMinutes2", o->ArchiveSplitTimeMinutes2, 30, 240, "30 to 240");
      l.Range("ArchiveMaxDays2", o->ArchiveMaxDays2, 1, 1096, "1 to 1096");
      l.Range("ArchiveBitRate2", o->ArchiveBitRate2, br_32, br_320, "0 to 13");
    }
  }
  return out;
}

}  // namespace tw
