/*
 * Adapts one TLoggerModule to the TLoggerGroup interface, so that callers can hold a channel group
 * through the interface alone. Nearly every call goes straight to the module that the group owns,
 * with at most a cast of its device number or sample rate. Short archive segments and spool stalls
 * take another path: they are written into the module's timings, which are read, changed and set
 * back as a whole. MakeLoggerModuleGroup is the way in, as the class itself is local to its
 * source.
 */
#include "service/group/LoggerMod.h"
#include "service/engine/LoggerGroup.h"
#include "service/archiver/AudioLogArchiver.h"
#include "service/player/AudioLogPlayer.h"

namespace tw {

namespace {

class TLoggerModuleGroup final : public TLoggerGroup {
 public:
  void SetLogFileName(const std::string& name) override { fModule.SetLogFileName(name); }
  void SetArchiveIndexFile(int index, const std::string& name) override { fModule.SetArchiveIndexFile(index, name); }
  void SetArchiveBitRate(int index, TPcmToLameBitRate rate) override { fModule.SetArchiveBitRate(index, rate); }
  // The minutes go to the module as given, and then decide the override in its timings as well.
  void SetArchiveMinutesPerFile(int index, int64_t minutes) override {
    fModule.SetArchiveMinutesPerFile(index, minutes);
    // The archivers take 30 minutes at the least; shorter segments (tests)
    // go through their override.
    TLoggerModuleTimings t = fModule.Timings();
    // 5 minutes gives an override of 5 * kTicksPerMinute; 30 or more writes 0, which clears what
    // an earlier, shorter setting left there.
    t.Archiver.SplitDurationOverride = minutes < 30 ? minutes * kTicksPerMinute : 0;
    fModule.SetTimings(t);
  }
  void StartLogging(int32_t device, uint32_t sampleRate) override {
    // The cast turns a device of -1 into 4294967295, the same bits as an unsigned number.
    fModule.StartLogging(static_cast<uint32_t>(device), static_cast<int>(sampleRate));
  }
  void StopLogging() override { fModule.StopLogging(); }
  bool IsLogging() override { return fModule.IsLogging(); }
  int LastLoggerErrorCode() override { return fModule.LastLoggerErrorCode(); }
  int64_t GetLastRecordTime() override { return fModule.GetLastRecordTime(); }
  std::vector<TRecorderNote> TakeRecorderNotes() override { return fModule.TakeRecorderNotes(); }
  void SetSpoolStalls(const std::vector<TFifoWriteStall>& stalls) override {
    // Starts from the current timings, so that replacing the stalls keeps the other values, such
    // as the split override of SetArchiveMinutesPerFile.
    TLoggerModuleTimings t = fModule.Timings();
    t.SpoolStalls = stalls;
    fModule.SetTimings(t);
  }
  void StartArchiver(int index, TFifoReaderMode mode) override { fModule.StartArchiver(index, mode); }
  void StopArchiver(int index) override { fModule.StopArchiver(index); }
  bool IsArchiving(int index) override { return fModule.IsArchiving(index); }
  int LastArchiverErrorCode(int index) override { return fModule.LastArchiverErrorCode(index); }
  int64_t GetArchiverTimeStatus(int index) override { return fModule.GetArchiverTimeStatus(index); }
  bool ArchiverArchived(int index) override { return fModule.ArchiverArchived(index); }
  void StartPlayer(int index, int32_t device, int64_t delay, TFifoReaderMode mode) override {
    // -1 (the default output) passes through as the device layer expects it.
    fModule.StartPlayer(index, static_cast<uint32_t>(device), delay, mode);
  }
  void StopPlayer(int index) override { fModule.StopPlayer(index); }
  bool IsPlaying(int index) override { return fModule.IsPlaying(index); }
  int LastPlayerErrorCode(int index) override { return fModule.LastPlayerErrorCode(index); }
  std::string PlayerErrorText(int code) override { return AudioLogPlayerErrorText(code); }
  void UpdateStatus(TQUVAudioDelayStatus& status) override { fModule.UpdateStatus(status); }
  void GetErrorStrings(TQUVAudioDelayErrorStrings& strings) override { fModule.GetErrorStrings(strings); }
  void SetRecordGPIData(uint32_t data) override { fModule.SetRecordGPIData(data); }
  // The module stays owned by the group: the pointer ends with the group and must not be deleted.
  TLoggerModule* Module() override { return &fModule; }

 private:
  TLoggerModule fModule;
};

}  // namespace

// The group number is not used: each call makes a new group with a module of its own, owned by the
// caller.
std::unique_ptr<TLoggerGroup> MakeLoggerModuleGroup(int) { return std::make_unique<TLoggerModuleGroup>(); }

}  // namespace tw
