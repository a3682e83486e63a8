/*
 * Builds the paths of the spool, archive and picture files from a base folder and a group or
 * channel number. The functions that name a file start from the matching folder function, so a
 * change to a folder reaches its files too.
 */
#include "shared/datatree/DataTree.h"

#include "core/Files.h"

namespace tw {

namespace {
std::string Number(int64_t n) { return std::to_string(n); }
}  // namespace

std::string SpoolFolder(const std::string& base) { return JoinPath(base, "Spool/"); }

// Groups count from 0 and channels from 1: group 3 gives Channels_7_8.qal.
std::string SpoolFileName(const std::string& base, int group) {
  return SpoolFolder(base) + "Channels_" + Number(2 * group + 1) + "_" + Number(2 * group + 2) + ".qal";
}

std::string ArchiveDatabaseFolder(const std::string& base) { return JoinPath(base, "Data/DB/"); }

std::string ArchiveDatabaseFileName(const std::string& base, int64_t channel) {
  return ArchiveDatabaseFolder(base) + "Channel(" + Number(channel) + ").gal";
}

std::string ArchiveClipFolder(const std::string& base, int64_t channel) {
  return JoinPath(base, "Data/Channel(") + Number(channel) + ")/";
}

std::string MasterImageFolder(const std::string& base) { return JoinPath(base, "Images/Masters/"); }

std::string ServerImageFolder(const std::string& base) { return JoinPath(base, "Images/Server/"); }

std::string ServerImageFileName(const std::string& base, int64_t channel) {
  return ServerImageFolder(base) + "ChannelImage(" + Number(channel) + ").jpg";
}

}  // namespace tw
