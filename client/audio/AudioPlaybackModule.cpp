/*
 * Runs one playback at a time on a player thread and keeps the position, levels and request data
 * that describe it. A request first tears down the old thread, then converts byte offsets to
 * milliseconds through the wave format and starts a new one; PlayWaveFile opens the file and
 * passes its reader to PlayPCM16Stream. A playback that ends by itself comes back as a posted
 * PlayerTerminated call, matched by fPlayId, while StopAndFreePlayer cleans up at once and without
 * notice. A non-null fAudioPlayer is what marks a playback as active.
 */
#include "client/audio/AudioPlaybackModule.h"

#include "core/Numbers.h"
#include "platform/time/Clock.h"
#include "client/audio/WaveReaderStream.h"

namespace tw {

TAudioPlaybackModule::TAudioPlaybackModule(TUiThreadPost post) : fPost(std::move(post)) {
  fAudioWaveFormat.SetFormatPCM16Ex(false, false, 44100);
}

TAudioPlaybackModule::~TAudioPlaybackModule() {
  // The check spares an idle module the sleep in StopAndFreePlayer. fAlive goes with the members
  // afterwards, so notices still queued find their weak pointer expired.
  if (fAudioPlayer) StopAndFreePlayer();
}

// Joins and frees the thread before returning, without calling fOnPlaybackEnded. A notice already
// queued does no harm: PlayerTerminated finds no player or a newer fPlayId. The sleep comes before
// the null check, so a request to an idle module waits 10 ms too.
void TAudioPlaybackModule::StopAndFreePlayer() {
  GetClock().SleepMs(10);
  if (!fAudioPlayer) return;
  try {
    // No end notice from this playback: the module frees it here.
    fAudioPlayer->SetOnTerminate(nullptr);
    fAudioPlayer->Terminate();
    if (!fAudioPlayer->Finished()) fAudioPlayer->Terminate();
    fAudioPlayer->WaitFor();
    fPlayBackPositionMS = PositionMS();  // with the thread still there, so the final position is kept
    fPlayerLevelLeft = fPlayerLevelRight = 0;
  } catch (...) {
    // Whatever failed, the playback is gone below.
  }
  fAudioPlayer.reset();
  fPlayerRequestForm = nullptr;
  fAudioPlayerClipID = -1;
}

void TAudioPlaybackModule::PlayerTerminated(uint64_t playId) {
  if (!fAudioPlayer || playId != fPlayId) return;  // a playback that was replaced or stopped meanwhile
  // Kept before the current form is cleared, so the end handler can still ask whose playback
  // ended.
  fLastRequestForm = fPlayerRequestForm;
  fPlayerRequestForm = nullptr;
  fAudioPlayerClipID = -1;
  fPlayBackPositionMS = PositionMS();
  fPlayerLevelLeft = fPlayerLevelRight = 0;
  fAudioPlayer->WaitFor();  // the thread posted this as its last act
  // The text belongs to the thread object, so it is copied after the join and before the reset
  // below.
  fLastPlaybackError = fAudioPlayer->PlayerErrorText();
  fAudioPlayer.reset();
  // The module is idle by now, so the handler may start the next playback from inside this call.
  if (fOnPlaybackEnded) {
    const std::function<void()> handler = fOnPlaybackEnded;  // it may set another
    handler();
  }
}

bool TAudioPlaybackModule::PlayPCM16Stream(const void* requestForm, const std::string& requestCaption,
                                           int64_t playerClipID, TDataStream* aStream, int64_t streamSize,
                                           bool isStereo, uint32_t sampleRate, TAudioPlaybackType audioPlaybackType,
                                           int64_t startPositionBytes) {
  fPlayBackPositionMS = 0;
  fAudioPlayerClipID = -1;
  fLastPlaybackError.clear();
  StopAndFreePlayer();
  fAudioPlaybackType = audioPlaybackType;
  // A rate of 0 has no byte rate to measure positions with: not taken.
  if (fAudioPlayer || !aStream || sampleRate == 0) return false;

  fAudioPlayerClipID = playerClipID;
  fPlayerRequestForm = requestForm;
  fPLayerRequestCaption = requestCaption;
  fAudioWaveFormat.SetFormatPCM16Ex(false, isStereo, sampleRate);
  const int64_t align = fAudioWaveFormat.Format.nBlockAlign;
  const double bytesPerSecond = fAudioWaveFormat.Format.nAvgBytesPerSec;

  // Integer division drops a partial frame, since starting inside one would mix up bytes and
  // channels. In 16-bit stereo a frame is 4 bytes, so 1003 becomes 1000.
  const int64_t v = startPositionBytes / align * align;
  fPlayerStartTimeOffsetMS = 0;
  if (v != 0) {
    aStream->SetPosition(v);
    // The position is read back because the stream may land elsewhere than asked. At 44,100 Hz
    // stereo, 176,400 bytes a second, byte 88,200 gives 500 ms.
    fPlayerStartTimeOffsetMS = RoundHalfEven(double(aStream->GetPosition()) / bytesPerSecond * 1000.0);
  }
  fPlayBackMaxPositionMS = RoundHalfEven(double(streamSize) / bytesPerSecond * 1000.0);
  fPlayBackPositionMS = fPlayerStartTimeOffsetMS;

  auto thread = std::make_unique<TWindowsPlayerThread>("", true, fAudioWaveFormat, aStream, true);
  // A new number for each playback lets PlayerTerminated tell a late notice of an earlier one from
  // its own.
  const uint64_t id = ++fPlayId;
  if (fPost) {
    // The player's thread touches only the copies captured here. The module pointer is used later
    // on the UI thread, after the weak pointer has shown that the module still exists.
    std::weak_ptr<int> alive = fAlive;
    thread->SetOnTerminate([post = fPost, alive, this, id] {
      post([alive, this, id] {
        if (alive.lock()) PlayerTerminated(id);
      });
    });
  }
  fTimerAudioLevelsReadMS = GetClock().TickMs();
  try {
    thread->Start();
  } catch (const std::exception&) {
    // No thread: the stream goes with the thread object, and nothing plays.
    thread.reset();
    fPlayerRequestForm = nullptr;
    fAudioPlayerClipID = -1;
    // True although nothing plays: the stream was freed with the thread object, and false would
    // tell the caller that it still owns it.
    return true;
  }
  // Even a player that ends at once cannot get ahead of this assignment, because its posted notice
  // waits until the UI thread has left this call.
  fAudioPlayer = std::move(thread);
  fTimerStartedMS = GetClock().TickMs();
  return true;
}

bool TAudioPlaybackModule::PlayWaveFile(const void* requestForm, const std::string& requestCaption,
                                        int64_t playerClipID, const std::string& aPcmWaveFileName,
                                        TAudioPlaybackType audioPlaybackType, double startPercent) {
  fLastPlaybackError.clear();
  StopAndFreePlayer();
  fAudioPlaybackType = audioPlaybackType;
  // Owns the reader until the module has taken it, so each return of false frees the file.
  std::unique_ptr<TWaveReaderStream> reader;
  try {
    reader = std::make_unique<TWaveReaderStream>(aPcmWaveFileName);
  } catch (const std::exception&) {
    return false;
  }
  int64_t startBytes = 0;
  if (startPercent > 0) {
    const int64_t align = reader->SampleBytes();
    if (align == 0) return false;  // a damaged header: no frame to start on
    // Half of 1,000,002 bytes is 500,001, which 4-byte frames bring down to 500,000.
    startBytes = RoundHalfEven(startPercent * double(reader->GetSize())) / align * align;
  }
  TDataStream* stream = reader.get();
  if (!PlayPCM16Stream(requestForm, requestCaption, playerClipID, stream, reader->GetSize(),
                       reader->SampleChannels() > 1, reader->SampleRate(), PLAY_FILE, startBytes))
    return false;
  reader.release();  // the module has it now
  return true;
}

// Asks the thread to end and does not wait; PlayerActive stays true until the notice has been
// handled or a new request frees the player.
void TAudioPlaybackModule::StopPlayer() {
  if (fAudioPlayer) fAudioPlayer->Terminate();
}

int64_t TAudioPlaybackModule::PositionMS() {
  // The thread counts from its own start: 1,200 ms played after a start at 500 ms gives 1,700.
  // Storing the sum keeps the last position for when the player is gone.
  if (fAudioPlayer) fPlayBackPositionMS = int64_t(fAudioPlayer->PlayTimeMS()) + fPlayerStartTimeOffsetMS;
  return fPlayBackPositionMS;
}

void TAudioPlaybackModule::UpdatePlayerLevels() {
  if (!fAudioPlayer) {
    fPlayerLevelLeft = fPlayerLevelRight = 0;
    return;
  }
  const uint32_t now = GetClock().TickMs();
  // Unsigned subtraction stays right when the tick counter wraps: a reading taken 10 ticks before
  // the wrap and a call 15 after it are 25 apart, so the levels are read again.
  if (uint32_t(now - fTimerAudioLevelsReadMS) <= kLevelCacheMs) return;
  fAudioPlayer->UpdateVolumeLevels();
  fPlayerLevelLeft = fAudioPlayer->LastLeftLevel();
  fPlayerLevelRight = fAudioPlayer->LastRightLevel();
  fTimerAudioLevelsReadMS = now;
}

void TAudioPlaybackModule::GetPlayerAudioLevels(int& left, int& right) {
  UpdatePlayerLevels();
  left = fPlayerLevelLeft;
  right = fPlayerLevelRight;
}

}  // namespace tw
