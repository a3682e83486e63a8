#pragma once
// What the service asks of the logger engine.
#include <cstdint>
#include <string>

#include "service/engine/ArchiveStatus.h"
#include "service/relay/RelayBoxThread.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {

class TLoggerEngine {
 public:
  virtual ~TLoggerEngine() = default;

  virtual bool InitLoggerEngine(const std::string& ConfigFileName, const std::string& BaseDataPath) = 0;
  // Valid after InitLoggerEngine.
  virtual TAudioLoggerOptions& Options() = 0;
  virtual bool StartLoggerEngine() = 0;
  virtual void StopLoggerEngine() = 0;
  virtual void GetCurrentStatus(TArchiveRecorderStatus& status) = 0;

  // The GPI box ended without having opened its serial port.
  virtual bool GPIControlFailedToActivate() const = 0;
  // The GPI box ended on a failure while its port was open; the reason in *text.
  virtual bool GPIControlFailed(std::string* text = nullptr) const = 0;

  virtual bool StartDelay(int Channel, std::string& ErrorMsg) = 0;
  virtual void StopDelay(int Channel) = 0;
  virtual THERelayBoxInputs GetChannelDelayControlInputs(int Channel) = 0;
  virtual THERelayBoxInputs GetChannelSkimControlInputs(int Channel) = 0;
  virtual void StartSkiming(int Channel) = 0;
  virtual void StopSkiming(int Channel) = 0;
};

}  // namespace tw
