#pragma once
// Clipdeck's single point of playback. Whoever wants something heard hands
// it a stream of 16-bit PCM with its rate and channel count; the module
// stops whatever was playing, starts a player thread in shared mode on the
// default render device, and answers the user interface's questions: is a
// player active, which request started it, where is it now, how long is it,
// how loud is it.
//
// Every member runs on the user-interface thread. The module owns its player
// thread and joins it. When a playback ends by itself (or after StopPlayer),
// the thread posts an end notice through the poster given at creation; it
// reaches the UI thread tagged with its playback, so a notice of a playback
// that was replaced meanwhile, or of a module that is gone, does nothing.
// The position and levels the UI reads come from atomics of the thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/DataStream.h"
#include "client/audio/WaveFormatExt.h"
#include "client/audio/WindowsPlayerThread.h"

namespace tw {

enum TAudioPlaybackType { PLAY_PROJECT, PLAY_FILE, PLAY_SUBCLIP };

// Queues a call for the UI thread (from any thread); the UI thread runs it
// later, never inside the call that posts it.
using TUiThreadPost = std::function<void(std::function<void()>)>;

class TAudioPlaybackModule {
 public:
  static constexpr uint32_t kLevelCacheMs = 20;  // level reads closer than this share one meter reading

  // The format starts as 16-bit PCM, mono, 44,100 Hz. Without a poster the
  // end of a playback is noticed only by the next request or stop.
  explicit TAudioPlaybackModule(TUiThreadPost post);
  // Stops and frees a playback that still runs.
  ~TAudioPlaybackModule();
  TAudioPlaybackModule(const TAudioPlaybackModule&) = delete;
  TAudioPlaybackModule& operator=(const TAudioPlaybackModule&) = delete;

  // Plays streamSize bytes of 16-bit PCM (interleaved when stereo) from
  // startPositionBytes on (brought down to a whole frame; the stream decides
  // where it lands). Returns whether the module took the stream (it frees
  // it then); a stream not taken (a sample rate of 0, or a player that could
  // not be removed) stays with the caller.
  bool PlayPCM16Stream(const void* requestForm, const std::string& requestCaption, int64_t playerClipID,
                       TDataStream* aStream, int64_t streamSize, bool isStereo, uint32_t sampleRate,
                       TAudioPlaybackType audioPlaybackType, int64_t startPositionBytes);
  // Plays a WAVE file from a fraction (0 .. 1) of its length as 16-bit PCM
  // (its sample format is not checked). False, without a message, when the
  // file cannot be opened or parsed.
  bool PlayWaveFile(const void* requestForm, const std::string& requestCaption, int64_t playerClipID,
                    const std::string& aPcmWaveFileName, TAudioPlaybackType audioPlaybackType, double startPercent);
  // Ends the current playback; its end notice then resets the module.
  void StopPlayer();
  // The levels (0 .. 32,767) of the playing endpoint, refreshed at most
  // every kLevelCacheMs; 0 without a player.
  void GetPlayerAudioLevels(int& left, int& right);

  bool PlayerActive() const { return fAudioPlayer != nullptr; }
  // While playing, the player's time plus the start offset (and kept);
  // afterwards the last position.
  int64_t PositionMS();
  double PositionAsTime() { return double(PositionMS()) / 86400000.0; }
  int64_t MaxPositionMS() const { return fPlayBackMaxPositionMS; }
  int64_t PlayerClipID() const { return fAudioPlayerClipID; }
  const std::string& AudioCaption() const { return fPLayerRequestCaption; }
  const void* RequestForm() const { return fPlayerRequestForm; }
  TAudioPlaybackType PlaybackType() const { return fAudioPlaybackType; }
  const TWaveFormatEXT& AudioFormat() const { return fAudioWaveFormat; }
  // The thread of the current playback (null when idle), for tests.
  TWindowsPlayerThread* PlayerThread() const { return fAudioPlayer.get(); }
  // Runs on the UI thread once a playback that ended by itself, or after
  // StopPlayer, has been freed (not when a new request replaces it).
  void SetOnPlaybackEnded(std::function<void()> handler) { fOnPlaybackEnded = std::move(handler); }
  // Why the playback that ended last could not play or stopped (its device
  // and the system's reason); empty when it played out or was stopped, and
  // from the next request on.
  const std::string& LastPlaybackError() const { return fLastPlaybackError; }
  // The request form of the playback that ended last.
  const void* LastRequestForm() const { return fLastRequestForm; }

 private:
  void StopAndFreePlayer();
  void PlayerTerminated(uint64_t playId);
  void UpdatePlayerLevels();

  const TUiThreadPost fPost;
  const std::shared_ptr<int> fAlive = std::make_shared<int>(0);  // end notices check it
  uint64_t fPlayId = 0;                                           // of the current playback

  uint32_t fTimerStartedMS = 0;
  uint32_t fTimerAudioLevelsReadMS = 0;
  int64_t fPlayerStartTimeOffsetMS = 0;
  int64_t fPlayBackPositionMS = 0;
  int64_t fPlayBackMaxPositionMS = 0;
  std::unique_ptr<TWindowsPlayerThread> fAudioPlayer;
  TWaveFormatEXT fAudioWaveFormat;
  int fPlayerLevelLeft = 0, fPlayerLevelRight = 0;
  std::string fPLayerRequestCaption;
  const void* fPlayerRequestForm = nullptr;
  int64_t fAudioPlayerClipID = -1;
  TAudioPlaybackType fAudioPlaybackType = PLAY_FILE;
  std::function<void()> fOnPlaybackEnded;
  std::string fLastPlaybackError;
  const void* fLastRequestForm = nullptr;
};

}  // namespace tw
