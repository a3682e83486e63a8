/*
 * Runs one playback on a thread of its own and lets other threads stop it and follow its progress.
 * Execute makes the player, gives it the stream and keeps its result, while status reports update
 * the byte rate and position that the play times are computed from. fPlayerM guards the Player
 * pointer, the error text and the end handler; fStreamHandedOver decides whether this class still
 * has to free the stream.
 */
#include "client/audio/WindowsPlayerThread.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/Numbers.h"

namespace tw {

TWindowsPlayerThread::TWindowsPlayerThread(const std::string& playerEndpointId, bool shared,
                                           const TWaveFormatEXT& format, TDataStream* stream, bool freeStream)
    : fFreeStream(freeStream), fShared(shared), fFormat(format), fStream(stream), fPlayerEndpointId(playerEndpointId) {
  // Lets play times be computed before the player's first status report replaces the rate.
  fStreamBytesPerSecond = double(format.Format.nAvgBytesPerSec);
  try {
    Mixer = std::make_unique<TVis78Mixer>(false);
    Mixer->SelectAudioDevice(playerEndpointId);
  } catch (const std::exception&) {
    Mixer.reset();  // no meter: the levels stay 0
  }
}

// The thread is joined before the stream's ownership is looked at, so Execute cannot change it
// meanwhile. The end handler runs on that thread and must not destroy this object, as the thread
// would then join itself.
TWindowsPlayerThread::~TWindowsPlayerThread() {
  Terminate();
  WaitFor();
  if (!fStreamHandedOver && fFreeStream) {
    delete fStream;  // the thread never ran, or ended before it took the stream over
    fStream = nullptr;
    fStreamHandedOver = true;
  }
}

// To be called once: assigning to a std::thread that is still joinable ends the process.
void TWindowsPlayerThread::Start() { fThread = std::thread([this] { Execute(); }); }

void TWindowsPlayerThread::Terminate() {
  // Set before Player is looked at, so an Execute that has not published its player yet still
  // finds the flag.
  fAbort = true;
  bool hadPlayer = false;
  {
    // Execute clears Player under this lock before it destroys the player, so the pointer stays
    // valid during Abort.
    std::lock_guard<std::mutex> g(fPlayerM);
    if (Player) {
      Player->Abort();
      hadPlayer = true;
    }
  }
  if (hadPlayer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fTerminated = true;
}

void TWindowsPlayerThread::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

void TWindowsPlayerThread::SetOnTerminate(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(fPlayerM);
  fOnTerminate = std::move(handler);
}

void TWindowsPlayerThread::PlayerReadStatus(int64_t bytesPerSecond, int64_t currentBytesRead) {
  fStreamBytesPerSecond = double(bytesPerSecond);
  fCurrentPosition = currentBytesRead;
}

void TWindowsPlayerThread::Execute() {
  std::unique_ptr<TWasapiPlayer> player;
  try {
    player = std::make_unique<TWasapiPlayer>(fPlayerEndpointId);
    player->SetExternalAbort(&fAbort);
    player->SetOnReadStatusProc([this](void*, int64_t bps, int64_t played) { PlayerReadStatus(bps, played); });
    {
      std::lock_guard<std::mutex> g(fPlayerM);
      Player = player.get();
    }
    if (!fAbort) {
      // Set before the call, so that an exception from PlayStream cannot lead to a second delete
      // below.
      fStreamHandedOver = true;
      fPlayerResult = player->PlayStream(fShared, &fFormat, fStream, fFreeStream);
      std::lock_guard<std::mutex> g(fPlayerM);
      fPlayerErrorText = player->ErrorText();
    }
    fCurrentPosition = player->BytesPlayed();
  } catch (...) {
    // A failing stream or device ends the playback like its end.
    if (player) fCurrentPosition = player->BytesPlayed();
  }
  {
    std::lock_guard<std::mutex> g(fPlayerM);
    Player = nullptr;
  }
  player.reset();
  if (!fStreamHandedOver && fFreeStream) {
    delete fStream;
    fStream = nullptr;
    fStreamHandedOver = true;
  }
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> g(fPlayerM);
    // Taken out under the lock but called without it, so the handler may use PlayerErrorText or
    // SetOnTerminate without a deadlock.
    handler.swap(fOnTerminate);
  }
  // Set before the handler runs, which therefore already finds the playback finished.
  fFinished = true;
  if (handler) {
    try {
      handler();
    } catch (...) {
      // The end notice must not end the process.
    }
  }
}

std::string TWindowsPlayerThread::PlayerErrorText() const {
  std::lock_guard<std::mutex> g(fPlayerM);
  return fPlayerErrorText;
}

uint32_t TWindowsPlayerThread::PlayTimeMS() const {
  const double bps = fStreamBytesPerSecond;
  if (bps <= 1) return 0;
  // 88,200 bytes at 176,400 per second give 500.
  return uint32_t(RoundHalfEven(double(fCurrentPosition) / bps * 1000.0));
}

double TWindowsPlayerThread::PlayTime() const {
  const double bps = fStreamBytesPerSecond;
  if (bps <= 1) return 0;
  // In days, so 43,200 seconds give 0.5.
  return double(fCurrentPosition) / bps / 86400.0;
}

void TWindowsPlayerThread::UpdateVolumeLevels() {
  std::vector<float> levels;
  unsigned count = Mixer ? std::min(16u, Mixer->GetPeekLevels(levels)) : 0;
  if (count == 0) {
    fLastLeftBlockLevel = 0;
    fLastRightBlockLevel = 0;
    return;
  }
  // Scales 0..1 to 0..32767, clamps what lies outside and truncates: 0.5 becomes 16383.
  auto level = [](float v) { return int(std::min(32767.0, std::max(0.0, double(v) * 32767.0))); };
  fLastLeftBlockLevel = level(levels[0]);
  // A single channel shows on both sides.
  fLastRightBlockLevel = count > 1 ? level(levels[1]) : fLastLeftBlockLevel.load();
}

}  // namespace tw
