#pragma once
// The clients' data folders and the logon values they share.
//
// Folders (each created with its missing parents; a routine gives "" when
// that fails, unless it says otherwise):
//   system data  SystemDataFolder() + "/Gazetrix4/System/"   with Settings/
//   user data    UserDataFolder() + "/Gazetrix4/Users/<login name>/"
//                with Saved/Audio/, Saved/Items/, Saved/Casts/ and the
//                per-site cache/ and Aliases.xml
// The launcher's variant (profile SetupTool) names the system folder
// without the trailing "/", returns it even when it cannot be created, and
// adds the log folder Log/ beside Settings/.
//
// The shared logon values are texts that a hosting program may fill before
// it opens the file-share browser (the classic player never does); the
// debug logs write some of them into their rows.
//
// Every function may be called from any thread.
#include <string>
#include <string_view>

#include "client/fileshare/NetworkIds.h"

namespace tw {

// The program's variant of the folders; Classic (the full set) at first.
void SetGfsGlobalsProfile(TGfsProfile profile);
TGfsProfile GfsGlobalsProfile();

enum class TGfsLogonValue { UserId, Password, ServerAddress, ClientUserId, ClientApplicationId, SiteName };
std::string GfsLogonValue(TGfsLogonValue which);
void SetGfsLogonValue(TGfsLogonValue which, const std::string& value);
// Empties the shared values and the user name override.
void ResetGfsGlobals();

// Text + Ch unless Text is empty or already ends with Ch.
std::string AddTrailingChar(std::string_view Text, char Ch);
// Each of  " * / \ : < > ? |  replaced by  ' # blank blank ; { } ! blank,
// then trimmed: "a:b/c?" gives "a;b c!".
std::string SafeFileName(std::string_view Text);
// The kind of platform version the folders depend on: always 0 here.
int GetWindowsVersionKind();

std::string GetProductFolderName();  // "Gazetrix4"
std::string GetSystemDataPath();
std::string GetSettingsPath();       // system data + "Settings/"
std::string GetUserDataPath();
std::string GetSavedCastsPath();     // user data + "Saved/Casts/"
std::string GetSavedItemsPath();     // user data + "Saved/Items/"
std::string GetSavedAudioPath();     // user data + "Saved/Audio/"
// The override when set, else the login name of the user (at most 255
// characters); "" when it cannot be had.
std::string GetNetUserName();
void SetNetUserNameOverride(const std::string& name);
std::string GetLocalComputerName();
// $TMPDIR, else "/tmp".
std::string GetTempFolder();
// user data + the site folder (SafeFileName of the shared server address,
// none when that is empty or only dots) + "Aliases.xml"; the site's cache/
// folder is created beside it.
std::string GetAliasesFileName();

// The launcher's variant.
std::string GetLogPath();             // system data + "/Log/"
std::string GetDictionaryFileName();  // "English.Dct"
std::string GetLocalSiteName();       // computer name + "Local"

}  // namespace tw
