#include "shared/mp3/LameEncoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/testing/TempDir.h"
#include "shared/mp3/tests/Mp3TestSupport.h"
#include "shared/mp3/PcmToLameMp3.h"

namespace tw {
namespace {

using testing::BindingScope;
using testing::StubProbe;
using testing::TempDir;

// Every forwarder answers -1 (null for init) while nothing is bound.
void ExpectForwardersUnbound() {
  // Four shorts are two stereo sample frames, the count the encode calls below pass, so the
  // arguments fit the buffers.
  short pcm[4] = {};
  unsigned char out[16];
  EXPECT_EQ(win_lame_init(), nullptr);
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"close", [] { return win_lame_close(nullptr); }},
      {"set_num_channels", [] { return win_lame_set_num_channels(nullptr, 2); }},
      {"set_in_samplerate", [] { return win_lame_set_in_samplerate(nullptr, 48000); }},
      {"set_brate", [] { return win_lame_set_brate(nullptr, 128); }},
      {"set_mode", [] { return win_lame_set_mode(nullptr, 1); }},
      {"set_quality", [] { return win_lame_set_quality(nullptr, 0); }},
      {"init_params", [] { return win_lame_init_params(nullptr); }},
      {"encode_buffer_interleaved", [&] { return win_lame_encode_buffer_interleaved(nullptr, pcm, 2, out, 16); }},
      {"encode_buffer", [&] { return win_lame_encode_buffer(nullptr, pcm, pcm, 2, out, 16); }},
      {"encode_flush", [&] { return win_lame_encode_flush(nullptr, out, 16); }},
      {"set_bWriteVbrTag", [] { return win_lame_set_bWriteVbrTag(nullptr, 0); }},
      {"set_VBR", [] { return win_lame_set_VBR(nullptr, 0); }},
      {"set_VBR_q", [] { return win_lame_set_VBR_q(nullptr, 0); }},
      {"set_VBR_min", [] { return win_lame_set_VBR_min_bitrate_kbps(nullptr, 32); }},
      {"set_VBR_max", [] { return win_lame_set_VBR_max_bitrate_kbps(nullptr, 320); }},
      {"set_VBR_mean", [] { return win_lame_set_VBR_mean_bitrate_kbps(nullptr, 128); }},
      {"set_copyright", [] { return win_lame_set_copyright(nullptr, 1); }},
      {"set_original", [] { return win_lame_set_original(nullptr, 1); }},
      {"set_error_protection", [] { return win_lame_set_error_protection(nullptr, 1); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), -1) << name;
}

TEST(LameBindingTest, LoadsAllOrNothing) {
  TempDir dir;
  testing::WriteFile(dir.File("garbage.so"), "this is not a shared library");
  struct Case {
    const char* what;
    std::string path;
    bool bound;
  } cases[] = {
      {"complete stand-in", TW_LAME_STUB_FULL, true},
      {"last entry point missing", TW_LAME_STUB_PARTIAL, false},
      {"no such file", dir.File("libmp3lame.so.0"), false},
      {"not a library", dir.File("garbage.so"), false},
  };
  // Each turn has its own scope, so the default binding comes back before the next path is tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BindingScope scope(c.path);
    EXPECT_EQ(scope.Handle() != nullptr, c.bound);
    EXPECT_EQ(LameEncoderLibLoaded(), c.bound);
    // The name is the path as it was given, and it is empty after a failed load, so it tells
    // whether a library is bound.
    EXPECT_EQ(LameEncoderLibName(), c.bound ? c.path : "");
    if (c.bound) {
      PLameGlobalFlags gf = win_lame_init();
      ASSERT_NE(gf, nullptr);
      EXPECT_EQ(win_lame_set_error_protection(gf, 1), 0);
      EXPECT_EQ(win_lame_close(gf), 0);
    } else {
      ExpectForwardersUnbound();
      // A library that lacked an entry point is not kept loaded.
      EXPECT_FALSE(testing::LibraryStillLoaded(c.path));
    }
  }
}

TEST(LameBindingTest, FreeReleasesTheLibrary) {
  BindingScope scope(TW_LAME_STUB_FULL);
  ASSERT_TRUE(LameEncoderLibLoaded());
  FreeLameEncoderLib();
  EXPECT_FALSE(LameEncoderLibLoaded());
  // Shows that the library itself is unloaded, not just the forwarders' pointers cleared. The
  // handle held by the scope must not be used after this.
  EXPECT_FALSE(testing::LibraryStillLoaded(TW_LAME_STUB_FULL));
  ExpectForwardersUnbound();
}

TEST(LameBindingTest, ZeroSamplesNeverReachTheLibrary) {
  BindingScope scope(TW_LAME_STUB_FULL);
  StubProbe probe(scope.Handle());
  ASSERT_TRUE(probe.Ok());
  PLameGlobalFlags gf = win_lame_init();
  short pcm[8] = {};
  unsigned char out[256];
  // The forwarder answers a count of zero or less by itself with -1, the same answer as without a
  // library; the probe's counter proves that the call was not passed on.
  EXPECT_EQ(win_lame_encode_buffer_interleaved(gf, pcm, 0, out, sizeof out), -1);
  EXPECT_EQ(win_lame_encode_buffer_interleaved(gf, pcm, -4, out, sizeof out), -1);
  EXPECT_EQ(probe.encodeCalls(), 0);
  EXPECT_EQ(win_lame_encode_buffer_interleaved(gf, pcm, 4, out, sizeof out), 100);
  EXPECT_EQ(probe.encodeCalls(), 1);
  win_lame_close(gf);
}

// The program folder's copy comes first; a copy there that cannot be bound
// leaves the search to go on with the system's library.
TEST(LameBindingTest, SearchesTheProgramFolderFirst) {
  TempDir home;
  testing::ScopedEnv env("TAPEWARDEN_HOME", home.Path());
  const std::string local = home.File("libmp3lame.so.0");
  // An empty list selects the default candidates. It is set after the environment variable,
  // because the first of them lies in that folder.
  SetLameLibraryCandidates({});
  ASSERT_EQ(LameLibraryCandidates(), (std::vector<std::string>{local, "libmp3lame.so.0"}));

  BindingScope restore(TW_LAME_STUB_FULL);
  std::filesystem::copy_file(TW_LAME_STUB_FULL, local);
  SetLameLibraryCandidates({});
  ASSERT_TRUE(InitLameEncoderLib());
  EXPECT_EQ(LameEncoderLibName(), local);

  // Released before the file is replaced, since the loader would hand back a library still loaded
  // under the same path.
  FreeLameEncoderLib();
  std::filesystem::remove(local);
  std::filesystem::copy_file(TW_LAME_STUB_PARTIAL, local);
  // Whether the system has the library depends on the machine, so both results pass as long as the
  // name agrees with them: the bare library name when bound, empty when not.
  bool systemBound = InitLameEncoderLib();
  EXPECT_NE(LameEncoderLibName(), local);
  EXPECT_EQ(LameEncoderLibName(), systemBound ? "libmp3lame.so.0" : "");
}

TEST(LameBindingTest, AbsentLibraryRefusesEncoderStreams) {
  TempDir dir;
  BindingScope restore(TW_LAME_STUB_FULL);
  SetLameLibraryCandidates({dir.File("libmp3lame.so.0"), dir.File("other.so")});
  EXPECT_FALSE(InitLameEncoderLib());
  TMemoryDataStream dest;
  TWAVEFORMATEX pcm = MakePcmFormat(48000, 2);
  try {
    TPcmToLameMp3Stream s(&dest, &pcm, br_128, em_JointStrereo, false);
    FAIL() << "created without a library";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "MP3 encoder library is not available!");
  }
  // A format that is not PCM is refused first, library or not.
  TWAVEFORMATEX adpcm = pcm;
  // Only the tag differs from the valid format, so nothing else can cause the refusal.
  adpcm.wFormatTag = 2;
  try {
    TPcmToLameMp3Stream s(&dest, &adpcm, br_128, em_JointStrereo, false);
    FAIL() << "created for a non-PCM format";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Only PCM audio can be passed to the MP3 encoder!");
  }
}

}  // namespace
}  // namespace tw
