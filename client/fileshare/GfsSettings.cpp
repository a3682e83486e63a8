/*
 * Keeps one record of connection settings for the process, read and replaced by copy under a
 * mutex, and transfers it into a connector on request.
 */
#include "client/fileshare/GfsSettings.h"

#include <mutex>

namespace tw {

namespace {

std::mutex gSettingsLock;

// The reference may be used only while gSettingsLock is held.
TGfsConnectionSettings& Settings() {
  static TGfsConnectionSettings settings;
  return settings;
}

}  // namespace

TGfsConnectionSettings GfsConnectionSettings() {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  return Settings();
}

void SetGfsConnectionSettings(const TGfsConnectionSettings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  Settings() = settings;
}

void ResetGfsConnectionSettings() { SetGfsConnectionSettings(TGfsConnectionSettings{}); }

int32_t GetClientClass() {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  return Settings().ClientClass;
}

void ApplyConnectionSettings(TGfsConnector& connector) {
  TGfsConnectionSettings s;
  {
    std::lock_guard<std::mutex> lock(gSettingsLock);
    // The default is written into the shared record, so GfsConnectionSettings returns "87" from
    // then on as well.
    if (Settings().ServerPort.empty()) Settings().ServerPort = "87";
    // Working on a copy lets the connector calls below run without the lock.
    s = Settings();
  }
  connector.SetUserId(s.UserId);
  connector.SetPassword(s.Password);
  connector.SetAddress(s.ServerHost + ":" + s.ServerPort);
  connector.SetUseSSL(s.UseTLS);
  connector.SetVerifyCert(s.VerifyCert);
  connector.SetCACertFile(s.CAFile);
  connector.SetClientClass(s.ClientClass);
}

// The lock covers the settings, not this list: callers get the shared object itself.
TGxKeyValuePageList& GfsPageList() {
  static TGxKeyValuePageList list;
  return list;
}

}  // namespace tw
