#pragma once
// The process-wide file-share connection settings of a program, the routine
// that copies them into a new connector, and the process-wide page list.
// Nothing fills the settings by itself: the hosting program sets them.
// Every function may be called from any thread.
#include <cstdint>
#include <string>

#include "client/fileshare/GfsConnector.h"
#include "shared/config/KeyValuePageList.h"

namespace tw {

struct TGfsConnectionSettings {
  std::string UserId;
  std::string Password;
  // A host name or address, optionally "name@host".
  std::string ServerHost;
  // Empty: taken as "87".
  std::string ServerPort;
  std::string CAFile;
  bool UseTLS = false;
  bool VerifyCert = false;
  int32_t ClientClass = kDefaultGfsClientClass;
};

TGfsConnectionSettings GfsConnectionSettings();
void SetGfsConnectionSettings(const TGfsConnectionSettings& settings);
// Back to the start values (empty texts, no TLS, client class 1001).
void ResetGfsConnectionSettings();

// The client class of the settings.
int32_t GetClientClass();

// Copies the settings into connector: UserId, Password, Address = host + ":"
// + port (an empty port setting becomes "87" first), UseSSL, VerifyCert,
// CACertFile and ClientClass.
void ApplyConnectionSettings(TGfsConnector& connector);

// The process-wide page list (used by the UI thread).
TGxKeyValuePageList& GfsPageList();

}  // namespace tw
