#pragma once
// A stand-in channel group: records what the engine asks of it and reports
// the states a test sets.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/engine/LoggerGroup.h"

namespace tw::testing {

// Calls of all groups, in order ("g<n> <call>").
class CallLog {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m);
    calls.clear();
  }

 private:
  std::mutex m;
  std::vector<std::string> calls;
};

struct PlayerStart {
  int32_t device = 0;
  int64_t delay = 0;
  TFifoReaderMode mode = frm_STEREO;
};

class FakeGroup : public TLoggerGroup {
 public:
  FakeGroup(int group, std::shared_ptr<CallLog> log) : fGroup(group), fLog(std::move(log)) {}

  void SetLogFileName(const std::string& name) override { LogFileName = name; }
  void SetArchiveIndexFile(int index, const std::string& name) override { IndexFile[index & 1] = name; }
  void SetArchiveBitRate(int index, TPcmToLameBitRate rate) override { BitRate[index & 1] = rate; }
  void SetArchiveMinutesPerFile(int, int64_t minutes) override { Minutes = minutes; }

  void StartLogging(int32_t device, uint32_t rate) override {
    Call("StartLogging " + std::to_string(device) + " " + std::to_string(rate));
    if (RecordFails) {
      RecorderError = -5;
      return;
    }
    // A start that fails ends at once with the error the recorder had.
    if (RecordFailures > 0) {
      --RecordFailures;
      return;
    }
    RecorderError = 0;
    Logging = true;
  }
  void StopLogging() override {
    Call("StopLogging");
    if (OnStop) OnStop("StopLogging");
    Logging = false;
  }
  bool IsLogging() override { return Logging; }
  int LastLoggerErrorCode() override { return RecorderError; }
  int64_t GetLastRecordTime() override { return Logging ? LastRecordTime.load() : 0; }
  std::vector<TRecorderNote> TakeRecorderNotes() override {
    std::lock_guard<std::mutex> l(fStatusLock);
    std::vector<TRecorderNote> taken;
    taken.swap(Notes);
    return taken;
  }
  void AddNote(const TRecorderNote& note) {
    std::lock_guard<std::mutex> l(fStatusLock);
    Notes.push_back(note);
  }
  void SetRecorderErrorText(const std::string& text) {
    std::lock_guard<std::mutex> l(fStatusLock);
    Errors.Recorder = text;
  }

  void StartArchiver(int index, TFifoReaderMode mode) override {
    Call("StartArchiver " + std::to_string(index) + " " + std::to_string(mode) + " " + IndexFile[index & 1]);
    std::lock_guard<std::mutex> l(fStatusLock);
    // An archiver whose writer fails ends at once with the failure's text.
    if (ArchiverFailures[index & 1] > 0) {
      --ArchiverFailures[index & 1];
      ArchiverError[index & 1] = -1;
      Errors.Archivers[index & 1] = "Unable to write MP3 data to the destination stream!";
      return;
    }
    ArchiverError[index & 1] = 0;
    Errors.Archivers[index & 1].clear();
    PollsBeforeFirstBlock[index & 1] = FirstBlockPolls[index & 1];
    Archiving[index & 1] = true;
  }
  void StopArchiver(int index) override {
    Call("StopArchiver " + std::to_string(index));
    if (OnStop) OnStop("StopArchiver");
    Archiving[index & 1] = false;
  }
  bool IsArchiving(int index) override { return index >= 0 && index < 2 && Archiving[index]; }
  int LastArchiverErrorCode(int index) override { return index >= 0 && index < 2 ? ArchiverError[index].load() : 0; }
  int64_t GetArchiverTimeStatus(int index) override {
    if (!IsArchiving(index)) return 0;
    if (FirstBlockPolls[index] == 0) return 1;
    std::lock_guard<std::mutex> l(fStatusLock);
    if (PollsBeforeFirstBlock[index] > 0) {
      --PollsBeforeFirstBlock[index];
      return 0;
    }
    if (PollsBeforeFirstBlock[index] == 0) {
      PollsBeforeFirstBlock[index] = -1;
      Call("FirstBlock " + std::to_string(index));
    }
    return 1;
  }
  bool ArchiverArchived(int index) override { return IsArchiving(index) && Archived[index & 1]; }

  void StartPlayer(int index, int32_t device, int64_t delay, TFifoReaderMode mode) override {
    if (IsPlaying(index)) return;
    Call("StartPlayer " + std::to_string(index));
    Started[index & 1] = {device, delay, mode};
    if (PlayerFails) {
      PlayerError = -7;
      return;
    }
    Playing[index & 1] = true;
  }
  void StopPlayer(int index) override {
    Call("StopPlayer " + std::to_string(index));
    Playing[index & 1] = false;
  }
  bool IsPlaying(int index) override { return index >= 0 && index < 2 && Playing[index]; }
  int LastPlayerErrorCode(int) override { return PlayerError; }
  std::string PlayerErrorText(int code) override { return "player error " + std::to_string(code); }

  void UpdateStatus(TQUVAudioDelayStatus& status) override {
    std::lock_guard<std::mutex> l(fStatusLock);
    ++StatusCalls;
    status = Status;
    if (ArchiverStatesFromStarts)
      for (int i = 0; i < 2; ++i) {
        status.Archivers[i].State = Archiving[i] ? 2 : ArchiverError[i] != 0 ? 4 : 0;
        status.Archivers[i].LastErrorCode = ArchiverError[i];
      }
  }
  void GetErrorStrings(TQUVAudioDelayErrorStrings& strings) override {
    std::lock_guard<std::mutex> l(fStatusLock);
    strings = Errors;
  }
  void SetRecordGPIData(uint32_t data) override { GpiData = data; }

  void SetStatus(const TQUVAudioDelayStatus& s) {
    std::lock_guard<std::mutex> l(fStatusLock);
    Status = s;
  }

  std::string LogFileName;
  std::string IndexFile[2];
  TPcmToLameBitRate BitRate[2] = {br_64, br_64};
  int64_t Minutes = 0;
  std::atomic<bool> Logging{false};
  bool RecordFails = false;
  std::atomic<int> RecordFailures{0};  // starts that fail (the recorder ends at once)
  std::atomic<int> RecorderError{0};
  std::atomic<int64_t> LastRecordTime{1};
  std::atomic<bool> Archiving[2] = {false, false};
  std::atomic<bool> Archived[2] = {true, true};
  // Starts that end at once on a write error, per archiver.
  int ArchiverFailures[2] = {0, 0};
  // How often a started archiver is asked for its time stamp before it has
  // read its first block (0: it has at once); the calls tell "FirstBlock <index>"
  // when it has.
  int FirstBlockPolls[2] = {0, 0};
  int PollsBeforeFirstBlock[2] = {0, 0};  // of the running start; -1 once told
  std::atomic<int> ArchiverError[2] = {0, 0};
  // The archivers' states follow the starts and their failures.
  bool ArchiverStatesFromStarts = false;
  std::atomic<bool> Playing[2] = {false, false};
  bool PlayerFails = false;
  int PlayerError = 0;
  PlayerStart Started[2];
  std::atomic<uint32_t> GpiData{0};
  std::atomic<int> StatusCalls{0};
  // Runs inside a stop of the recorder or an archiver ("StopLogging",
  // "StopArchiver"), before the part reads as stopped: the time the part
  // takes to end.
  std::function<void(const std::string&)> OnStop;

 private:
  void Call(const std::string& s) { fLog->Add("g" + std::to_string(fGroup) + " " + s); }
  int fGroup;
  std::shared_ptr<CallLog> fLog;
  std::mutex fStatusLock;
  TQUVAudioDelayStatus Status;
  TQUVAudioDelayErrorStrings Errors;
  std::vector<TRecorderNote> Notes;
};

}  // namespace tw::testing
