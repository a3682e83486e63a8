/*
 * Reads and writes the key file that lets the player log on without asking, and tells whether such
 * a logon is set up. Loading and saving both fetch the pass string from the registry store when
 * they run, so that value must be the same at both times for a saved file to read back.
 */
#include "reelhouse/app/AutoLogon.h"

#include "core/Files.h"
#include "platform/store/Folders.h"
#include "platform/store/RegistryStore.h"
#include "shared/config/ConfigObject.h"

namespace tw {

namespace {

std::string PassString() {
  return RegistryStore().ReadString(kAutoLogonRegistryKey, "AutoLogonPassString", "TidalGateKeys");
}

}  // namespace

std::string AutoLogonFileName() { return JoinPath(ProgramFolder(), kAutoLogonFileName); }

bool LoadAutoLogonSettings(std::string& Address, std::string& Password) {
  TGxKeyValueSections keys;
  if (!keys.LoadFromFile(AutoLogonFileName())) return false;
  const std::string pass = PassString();
  Address = keys.ReadCrypt("START_UP", "V1", pass);
  Password = keys.ReadCrypt("START_UP", "V2", pass);
  return !Address.empty();
}

bool AutoLogonConfigured() {
  // A non-empty registry value settles the answer without opening the key file.
  if (!RegistryStore().ReadString(kAutoLogonRegistryKey, "Program", "").empty()) return true;
  std::string address, password;
  return LoadAutoLogonSettings(address, password);
}

bool SaveAutoLogonSettings(const std::string& FileName, const std::string& Address, const std::string& Password) {
  TGxKeyValueSections keys;
  const std::string pass = PassString();
  keys.WriteCrypt("START_UP", "V1", pass, Address);
  keys.WriteCrypt("START_UP", "V2", pass, Password);
  return SaveFileAtomic(FileName, keys.SaveToText(), 0600);  // it holds a password
}

}  // namespace tw
