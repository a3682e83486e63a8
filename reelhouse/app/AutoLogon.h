#pragma once
// The classic player's auto-logon: a machine set up to log on by itself
// (the registry store's value "Program" of "Software/Quvantis/Sentrova", or
// a usable key file) takes the logger's address and password from
// "Sentrova.sval" in the program folder, section "START_UP": "V1" the
// address and "V2" the password, both scrambled under a pass string. The
// pass string is the value "AutoLogonPassString" of the same registry key
// ("TidalGateKeys" when unset, which is what existing key files use). The
// values read are never logged or shown.
#include <string>

namespace tw {

inline constexpr const char* kAutoLogonRegistryKey = "Software/Quvantis/Sentrova";
inline constexpr const char* kAutoLogonFileName = "Sentrova.sval";

// The key file's path: ProgramFolder()/Sentrova.sval.
std::string AutoLogonFileName();
// Reads the key file; false when it does not load or V1 is empty.
bool LoadAutoLogonSettings(std::string& Address, std::string& Password);
// "Program" is a non-empty text, or the key file yields an address.
bool AutoLogonConfigured();
// Writes a key file (for set-up and tests); false when it cannot be saved.
bool SaveAutoLogonSettings(const std::string& FileName, const std::string& Address, const std::string& Password);

}  // namespace tw
