#pragma once
// ALSA without a sound card, for tests: a private ALSA configuration (the
// file to put in $ALSA_CONFIG_PATH) whose default PCM is a `file` plugin over
// `null`. Every stream opened on "default" writes what it plays into a file
// of its own in a folder, "<channels>-<rate>-<pid>.raw" (16-bit samples as
// played). Paced, the files take the audio no faster than 352,800 bytes a
// second (twice the real time of 44.1 kHz stereo), so that a stream stays
// open about as long as it would on a sound card; unpaced, null takes it at
// once. MissingDefault writes a configuration whose default PCM names a PCM
// that does not exist.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/testing/TempDir.h"

namespace tw::testing {

class TAlsaFileDefault {
 public:
  TAlsaFileDefault(const std::string& folder, bool paced) : fFolder(folder) {
    ForceDirectories(folder);
    const std::string name = folder + "/%c-%r-$$.raw";
    std::string file = "\"" + name + "\"";
    if (paced)
      file = "\"|sh -c 'f=" + name +
             "; while head -c 17640 > $f.part && [ -s $f.part ]; do cat $f.part >> $f; sleep 0.05; done; "
             "rm -f $f.part'\"";
    WriteFile(ConfigFile(),
              "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file " + file + "\n  format \"raw\"\n}\n");
  }

  std::string ConfigFile() const { return fFolder + "/asound.conf"; }

  static std::string MissingDefault(const std::string& folder, const std::string& missingPcm) {
    ForceDirectories(folder);
    const std::string file = folder + "/missing.conf";
    WriteFile(file, "pcm.!default \"" + missingPcm + "\"\n");
    return file;
  }

  struct TStream {
    std::string file;
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> samples;  // interleaved
    double Seconds() const { return channels && rate ? double(samples.size()) / channels / rate : 0; }
    // One channel's samples.
    std::vector<int16_t> Channel(int c) const {
      std::vector<int16_t> out;
      for (size_t i = size_t(c); channels > 0 && i < samples.size(); i += size_t(channels)) out.push_back(samples[i]);
      return out;
    }
  };

  // The streams written so far, in no particular order.
  std::vector<TStream> Streams() const {
    std::vector<TStream> out;
    DIR* d = ::opendir(fFolder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() < 5 || n.compare(n.size() - 4, 4, ".raw") != 0) continue;
      TStream s;
      s.file = fFolder + "/" + n;
      s.channels = std::atoi(n.c_str());
      const size_t dash = n.find('-');
      s.rate = dash == std::string::npos ? 0 : std::atoi(n.c_str() + dash + 1);
      const std::string bytes = ReadFile(s.file);
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        s.samples.push_back(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
      out.push_back(std::move(s));
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string fFolder;
};

}  // namespace tw::testing
