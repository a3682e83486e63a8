#pragma once
// The engine's GPI box: the relay-box thread on the GPI port of the
// options. It hands the inputs it reads on, takes the relay word of the
// delayed players' GPI data, and tells how it ended (its port never opened,
// or lost while open). The engine's thread starts and stops it; the status
// refresh writes its relays from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread/WorkerThread.h"
#include "service/relay/RelayBoxThread.h"

namespace tw {

class TEngineGpiBox {
 public:
  using TInputsProc = std::function<void(THERelayBoxInputs prior, THERelayBoxInputs current)>;

  TEngineGpiBox() = default;
  // Stops the box (unbounded).
  ~TEngineGpiBox();
  TEngineGpiBox(const TEngineGpiBox&) = delete;
  TEngineGpiBox& operator=(const TEngineGpiBox&) = delete;

  // Starts a box on port unless one runs; inputs gets every change of its inputs.
  void Start(const std::string& port, const TRelayBoxTiming& timing, const TComPortResolver& resolver,
             TInputsProc inputs);
  bool Running() const;
  // The relays the box shall show; nothing without a box.
  void SetRelays(THERelayBoxRelays relays);
  // Asks the box to end, waits up to boundMs for its end and lets go of it
  // (which joins its thread).
  void Stop(uint32_t boundMs);

  // The box ended without having opened its port.
  bool FailedToActivate() const { return fFailedToActivate.load(); }
  // The box ended on a failure while its port was open; the reason in *text.
  bool Failed(std::string* text) const;

 private:
  // On the box's thread: flags only.
  void Ended(THERelayBoxThread& sender);

  mutable std::mutex fLock;  // fBox
  std::unique_ptr<THERelayBoxThread> fBox;
  TEvent fEnded;
  std::atomic<bool> fFailedToActivate{false};
  std::atomic<bool> fFailed{false};
  mutable std::mutex fFailureLock;
  std::string fFailureText;
};

}  // namespace tw
