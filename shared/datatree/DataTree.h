#pragma once
// Where the logger keeps its data, below its data folder (the program
// folder, or $TAPEWARDEN_HOME). For channel group g (0-based) with channels
// a = 2g + 1 and b = 2g + 2, and channel n (1-based):
//   Spool/                          the spool files and skim marks
//   Spool/Channels_<a>_<b>.qal      the group's spool file
//   Data/DB/Channel(<n>).gal        the archive index database of channel n
//   Data/Channel(<n>)/              the clip files of channel n
//   Images/Masters/                 the full channel pictures (configuration program)
//   Images/Server/ChannelImage(<n>).jpg   the pictures the service serves
// Every name below is the base (with or without its trailing '/') joined
// with these parts (an empty base leaves them relative); folders end with '/'.
#include <cstdint>
#include <string>

namespace tw {

std::string SpoolFolder(const std::string& base);
std::string SpoolFileName(const std::string& base, int group);
std::string ArchiveDatabaseFolder(const std::string& base);
std::string ArchiveDatabaseFileName(const std::string& base, int64_t channel);
std::string ArchiveClipFolder(const std::string& base, int64_t channel);
std::string MasterImageFolder(const std::string& base);
std::string ServerImageFolder(const std::string& base);
std::string ServerImageFileName(const std::string& base, int64_t channel);

}  // namespace tw
