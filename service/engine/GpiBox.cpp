// The engine's GPI box: start, relays, stop and how it ended.
#include "service/engine/GpiBox.h"

namespace tw {

namespace {

// The GPI box is one original RS-232 box at 9600 baud.
const TRelayBoxIdList kGpiBoxIds{1, 0, 0, 0};

}  // namespace

TEngineGpiBox::~TEngineGpiBox() {
  std::unique_ptr<THERelayBoxThread> box;
  {
    std::lock_guard<std::mutex> hold(fLock);
    box = std::move(fBox);
  }
  // Its destructor terminates and joins it.
}

void TEngineGpiBox::Start(const std::string& port, const TRelayBoxTiming& timing, const TComPortResolver& resolver,
                          TInputsProc inputs) {
  if (Running()) return;
  fFailedToActivate.store(false);
  fFailed.store(false);
  fEnded.Reset();
  auto box = std::make_unique<THERelayBoxThread>(port, kGpiBoxIds, ibt_ORIGINAL, Com_br9600, timing);
  if (resolver) box->SetPortResolver(resolver);
  box->SetOnThreadDone([this](THERelayBoxThread& sender) { Ended(sender); });
  box->SetOnInputsChanged([inputs = std::move(inputs)](THERelayBoxThread&, THERelayBoxInputs prior,
                                                      THERelayBoxInputs current) {
    if (inputs) inputs(prior, current);
  });
  THERelayBoxThread* raw = box.get();
  {
    std::lock_guard<std::mutex> hold(fLock);
    fBox = std::move(box);
  }
  raw->Run();
}

bool TEngineGpiBox::Running() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fBox != nullptr;
}

void TEngineGpiBox::SetRelays(THERelayBoxRelays relays) {
  std::lock_guard<std::mutex> hold(fLock);
  if (fBox) fBox->SetRequestedRelayBoxRelays(relays);
}

void TEngineGpiBox::Stop(uint32_t boundMs) {
  THERelayBoxThread* box = nullptr;
  {
    std::lock_guard<std::mutex> hold(fLock);
    box = fBox.get();
  }
  if (!box) return;
  box->Terminate();
  fEnded.WaitFor(boundMs);
  std::unique_ptr<THERelayBoxThread> gone;
  {
    std::lock_guard<std::mutex> hold(fLock);
    gone = std::move(fBox);
  }
  // Let go of outside the lock: the box's destructor joins its thread.
}

bool TEngineGpiBox::Failed(std::string* text) const {
  if (!fFailed.load()) return false;
  if (text) {
    std::lock_guard<std::mutex> hold(fFailureLock);
    *text = fFailureText;
  }
  return true;
}

void TEngineGpiBox::Ended(THERelayBoxThread& sender) {
  // Only flags: the engine's thread joins the box and lets go of it.
  fFailedToActivate.store(!sender.ComPortWasOpen());
  if (sender.EndedOnFailure()) {
    std::lock_guard<std::mutex> hold(fFailureLock);
    fFailureText = sender.FailureText();
    fFailed.store(true);
  }
  fEnded.Set();
}

}  // namespace tw
