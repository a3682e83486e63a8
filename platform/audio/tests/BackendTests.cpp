/*
 * Checks how the audio backend is chosen and configured, and plays and records through ALSA
 * without needing a sound card. The choice tests vary environment variables and settings files and
 * clear the chosen backend before asking again. The ALSA tests pin PCM names to fixed indexes,
 * queue buffers on the `null` PCM and wait for them in a Collector. Where the sound itself
 * matters, a private ALSA configuration writes each stream to a file, whose tones are then
 * measured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "platform/audio/AlsaAudio.h"
#include "platform/audio/AudioDevice.h"
#include "platform/audio/RenderClient.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/testing/AlsaFileDefault.h"
#include "platform/audio/tests/AudioTestUtil.h"
#include "core/testing/TempDir.h"
#include "core/testing/Tones.h"
#include "core/testing/Wait.h"
#include "core/Files.h"

namespace tw::audio {
namespace {

using testutil::Buffers;
using testutil::Collector;

// Clears the chosen backend before and after, so the environment decides.
struct FreshBackend {
  // Declared before homeEnv, which takes its path: members are initialised in this order. Pointing
  // the program folder at a temporary one keeps a settings file on the machine from deciding the
  // tests.
  testing::TempDir home;
  testing::ScopedEnv homeEnv{"TAPEWARDEN_HOME", home.Path()};
  FreshBackend() { SetAudioBackend(nullptr); }
  ~FreshBackend() { SetAudioBackend(nullptr); }
};

TEST(BackendChoiceTest, EnvironmentAndSettingsFileChooseTheBackend) {
  FreshBackend fresh;
  std::string conf = fresh.home.File("audio.conf");
  testing::WriteFile(conf, "backend = virtual\n[virtual]\ninputs = 2\noutputs = 3\n");
  // The first two fields are the values given to the two environment variables; the others are
  // what must come of them. A count of 8 is what the virtual backend offers when no settings file
  // says otherwise.
  struct Row {
    const char* audio;
    const char* config;
    const char* backend;
    size_t inputs, outputs;
  } rows[] = {
      {"virtual", "", "virtual", 8, 8},
      {"VIRTUAL", "", "virtual", 8, 8},
      {"", conf.c_str(), "virtual", 2, 3},
      {"alsa", conf.c_str(), "alsa", 0, 0},  // the environment wins over the file
      {"", "", "alsa", 0, 0},
      {"nonsense", "", "alsa", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.audio) + "|" + row.config);
    testing::ScopedEnv a("TAPEWARDEN_AUDIO", row.audio);
    testing::ScopedEnv c("TAPEWARDEN_AUDIO_CONFIG", row.config);
    // Drops the backend chosen for the row before, so that this row's variables are looked at.
    SetAudioBackend(nullptr);
    EXPECT_EQ(CurrentAudioBackend()->Name(), row.backend);
    // How many devices ALSA lists depends on the machine, so the counts are checked for the
    // virtual rows only.
    if (std::string(row.backend) == "virtual") {
      auto in = GetInputDeviceNames();
      ASSERT_EQ(in.size(), row.inputs);
      EXPECT_EQ(in.front(), "Virtual Input 1");
      EXPECT_EQ(in.back(), "Virtual Input " + std::to_string(row.inputs));
      EXPECT_EQ(GetOutputDeviceNames().size(), row.outputs);
    }
  }
  // A settings file in the program folder is used when no file is named.
  testing::WriteFile(fresh.home.File("tapewarden-audio.conf"), "backend=virtual\n[virtual]\ninputs=1\n");
  // With both variables empty, only the file in the home folder can select the virtual backend,
  // and its single input tells it from the default of eight.
  testing::ScopedEnv a("TAPEWARDEN_AUDIO", "");
  testing::ScopedEnv c("TAPEWARDEN_AUDIO_CONFIG", "");
  SetAudioBackend(nullptr);
  EXPECT_EQ(GetInputDeviceNames(), std::vector<std::string>{"Virtual Input 1"});
}

TEST(BackendChoiceTest, InstalledVirtualBackendServesTheShorthands) {
  FreshBackend fresh;
  VirtualSettings s;
  s.inputCount = 3;
  auto backend = InstallVirtualBackend(s);
  EXPECT_EQ(CurrentAudioBackend(), backend);
  EXPECT_EQ(GetInputDeviceNames().size(), 3u);
  // Declared ahead of the devices so that it is destroyed after them; their callbacks write into
  // it.
  Collector c;
  std::unique_ptr<InputDevice> in;
  // Three inputs have the indexes 0 to 2, so 2 opens and 3 is the first bad one.
  EXPECT_EQ(OpenInputDevice(2, PcmFormat{}, c.Callback(), &in), AudioResult::Ok);
  EXPECT_EQ(OpenInputDevice(3, PcmFormat{}, c.Callback(), &in), AudioResult::BadDeviceId);
  std::unique_ptr<OutputDevice> out;
  // Index -1 asks for the default output.
  EXPECT_EQ(OpenOutputDevice(-1, PcmFormat{}, c.Callback(), &out), AudioResult::Ok);
}

TEST(AudioSettingsTest, ParsesWhatAPersonWrites) {
  // Mixes what must be accepted (a byte order mark, stray blanks, both comment signs, blanks
  // inside the section brackets, capitals) with three lines that must be reported: one without an
  // equals sign, an unclosed section and a value without a key.
  AudioSettings s = AudioSettings::Parse(
      "\xEF\xBB\xBF"
      "backend = virtual   \n"
      "  # a comment\n"
      "; another\n"
      "\n"
      "[ Virtual Input 3 ]\n"
      "Source = click\n"
      "drift_ppm = -12.5\n"
      "stall_error = no\n"
      "garbage line\n"
      "[unclosed\n"
      "=value without key\n");
  // Keys ahead of the first section belong to the section with the empty name, and names are
  // matched in any case.
  EXPECT_EQ(s.GetString("", "BACKEND", ""), "virtual");
  EXPECT_EQ(s.GetString("virtual input 3", "source", ""), "click");
  EXPECT_EQ(s.GetFloat("Virtual Input 3", "drift_ppm", 0), -12.5);
  EXPECT_FALSE(s.GetBool("Virtual Input 3", "stall_error", true));
  EXPECT_EQ(s.GetInt("Virtual Input 3", "missing", 42), 42);
  ASSERT_EQ(s.Problems().size(), 3u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // Blank and comment lines count towards the number: the garbage line is the ninth of the text.
  EXPECT_EQ(s.Problems()[0].rfind("line 9", 0), 0u) << s.Problems()[0];

  VirtualSettings v = VirtualSettings::FromSettings(s);
  // Sections number the inputs from 1 and the map from 0, so "Virtual Input 3" becomes key 2.
  // Asserted first because operator[] below would add a missing entry.
  ASSERT_EQ(v.inputs.count(2), 1u);
  EXPECT_EQ(v.inputs[2].source, VirtualSource::Click);
  EXPECT_FALSE(v.inputs[2].stallReportsError);
  EXPECT_EQ(v.inputs.size(), 1u);

  // A file that cannot be read still yields settings, with the failure listed as a problem.
  AudioSettings missing = AudioSettings::Load("/nonexistent/tw-audio.conf");
  EXPECT_EQ(missing.Problems().size(), 1u);
}

TEST(AudioErrorMapTest, OpenFailuresInTheRecorderAndPlayerNumbering) {
  // The two numberings part only at SyncOnly, -10 for the recorder and -20 for the player. Some
  // results share a number: BadDeviceId and NoDriver are both -9.
  struct Row {
    AudioResult r;
    int recorder, player;
  } rows[] = {
      {AudioResult::Ok, 0, 0},          {AudioResult::BadDeviceId, -9, -9}, {AudioResult::NoDriver, -9, -9},
      {AudioResult::Allocated, -8, -8}, {AudioResult::NoMemory, -6, -6},    {AudioResult::BadFormat, -10, -10},
      {AudioResult::SyncOnly, -10, -20}, {AudioResult::AlreadyOpen, -7, -7}, {AudioResult::Failed, -19, -19},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RecorderOpenError(row.r), row.recorder) << AudioResultText(row.r);
    EXPECT_EQ(PlayerOpenError(row.r), row.player) << AudioResultText(row.r);
  }
}

// --- ALSA ------------------------------------------------------------------

TEST(AlsaBackendTest, ListsTheMachineDevices) {
  for (AudioDirection dir : {AudioDirection::Input, AudioDirection::Output}) {
    auto found = DiscoverAlsaDevices(dir);
    // Written to hold on machines with and without cards: lacking card 0 nothing may be found,
    // otherwise only the form of the entries is checked.
    if (!DirectoryExists("/proc/asound/card0")) {
      EXPECT_TRUE(found.empty());
    }
    for (auto& e : found) {
      EXPECT_FALSE(e.name.empty());
      // The plughw prefix has ALSA convert formats and rates that the hardware itself does not
      // take.
      EXPECT_EQ(e.pcm.rfind("plughw:CARD=", 0), 0u) << e.pcm;
    }
    AlsaAudioBackend backend;
    EXPECT_EQ(backend.DeviceNames(dir).size(), found.size());
  }
}

TEST(AlsaBackendTest, PinsPlaceDevicesAtTheirIndexes) {
  // Stands in for the machine's devices, so the outcome of the pins does not depend on its cards.
  std::vector<AlsaDeviceEntry> found = {
      {"PCH: ALC892 Analog", "plughw:CARD=PCH,DEV=0"},
      {"USB Audio: USB Audio", "plughw:CARD=USB,DEV=0"},
      {"Loopback: Loopback PCM", "plughw:CARD=Loopback,DEV=0"},
  };
  // A pinned device takes its index and the others fill the free ones in the order found: with USB
  // pinned to 0, PCH moves to 1 and Loopback stays at 2. A pin at 5 over three devices leaves 3
  // and 4 as entries with an empty PCM.
  struct Row {
    const char* what;
    std::map<int, std::string> pins;
    std::vector<std::string> pcms;
  } rows[] = {
      {"no pins", {}, {"plughw:CARD=PCH,DEV=0", "plughw:CARD=USB,DEV=0", "plughw:CARD=Loopback,DEV=0"}},
      {"by pcm", {{0, "plughw:CARD=USB,DEV=0"}}, {"plughw:CARD=USB,DEV=0", "plughw:CARD=PCH,DEV=0", "plughw:CARD=Loopback,DEV=0"}},
      {"by name, any case", {{2, "pch: alc892 analog"}}, {"plughw:CARD=USB,DEV=0", "plughw:CARD=Loopback,DEV=0", "plughw:CARD=PCH,DEV=0"}},
      {"absent card keeps its index", {{1, "plughw:CARD=Gone,DEV=0"}}, {"plughw:CARD=PCH,DEV=0", "plughw:CARD=Gone,DEV=0", "plughw:CARD=USB,DEV=0", "plughw:CARD=Loopback,DEV=0"}},
      {"gap beyond the devices", {{5, "null"}}, {"plughw:CARD=PCH,DEV=0", "plughw:CARD=USB,DEV=0", "plughw:CARD=Loopback,DEV=0", "", "", "null"}},
  };
  for (const Row& row : rows) {
    auto list = ApplyAlsaPins(found, row.pins);
    std::vector<std::string> pcms;
    for (auto& e : list) pcms.push_back(e.pcm);
    EXPECT_EQ(pcms, row.pcms) << row.what;
    // Holds for the gap entries as well: they lack a PCM but still have a name to show.
    for (auto& e : list) EXPECT_FALSE(e.name.empty()) << row.what;
  }
  // Pin keys count from 0, unlike the virtual sections, and are read in any case, with or without
  // the blank; "input x" has no number and gives no pin.
  AudioSettings s = AudioSettings::Parse("[alsa]\ninput 0 = null\nOutput1=plughw:CARD=USB,DEV=0\ninput x = y\nperiod_ms=8\n");
  AlsaSettings a = AlsaSettings::FromSettings(s);
  EXPECT_EQ(a.inputPins, (std::map<int, std::string>{{0, "null"}}));
  EXPECT_EQ(a.outputPins, (std::map<int, std::string>{{1, "plughw:CARD=USB,DEV=0"}}));
  EXPECT_EQ(a.periodMs, 8u);
}

// Fixes the indexes the tests use, whatever cards there are: 0 opens ALSA's `null` in both
// directions, and input 1 names a PCM that does not exist, for the failing open.
AlsaAudioBackend NullBackend() {
  AlsaSettings s;
  s.inputPins[0] = "null";
  s.outputPins[0] = "null";
  s.inputPins[1] = "tw_no_such_pcm";
  return AlsaAudioBackend(s);
}

TEST(AlsaBackendTest, CapturesFromTheNullDevice) {
  AlsaAudioBackend backend = NullBackend();
  EXPECT_EQ(backend.DeviceNames(AudioDirection::Input).at(0), "null");
  Collector c;
  std::unique_ptr<InputDevice> dev;
  ASSERT_EQ(backend.OpenInput(0, PcmFormat{48000, 2, 16}, c.Callback(), &dev), AudioResult::Ok);
  EXPECT_EQ(c.opens, 1);
  Buffers bufs(4, 3200);
  for (auto& h : bufs.headers) {
    ASSERT_EQ(dev->Prepare(&h), AudioResult::Ok);
    ASSERT_EQ(dev->AddBuffer(&h), AudioResult::Ok);
  }
  ASSERT_EQ(dev->Start(), AudioResult::Ok);
  ASSERT_TRUE(c.WaitData(4, 5000));
  // Reads the collector without its mutex: all four buffers are back, so the device has none left
  // to deliver.
  for (auto& r : c.data) EXPECT_EQ(r.bytes.size(), 3200u);
  EXPECT_EQ(dev->Stop(), AudioResult::Ok);
  // Queued on a stopped device, the buffer stays there; Close refuses with StillPlaying until
  // Reset has handed it back.
  ASSERT_EQ(dev->AddBuffer(&bufs.headers[0]), AudioResult::Ok);
  EXPECT_EQ(dev->Close(), AudioResult::StillPlaying);
  EXPECT_EQ(dev->Reset(), AudioResult::Ok);
  // Four recorded buffers and the one that Reset returned.
  EXPECT_EQ(c.DataCount(), 5u);
  EXPECT_EQ(dev->Close(), AudioResult::Ok);
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(c.errors, 0);

  // The PCM that does not exist fails as a missing device in the recorder's numbering.
  EXPECT_EQ(RecorderOpenError(backend.OpenInput(1, PcmFormat{}, c.Callback(), &dev)), -9);
  EXPECT_EQ(backend.OpenInput(2, PcmFormat{}, c.Callback(), &dev), AudioResult::BadDeviceId);
}

TEST(AlsaBackendTest, PlaysToTheNullDevice) {
  AlsaAudioBackend backend = NullBackend();
  Collector c;
  std::unique_ptr<OutputDevice> dev;
  ASSERT_EQ(backend.OpenOutput(0, PcmFormat{44100, 2, 16}, c.Callback(), &dev), AudioResult::Ok);
  Buffers bufs(3, 2940);
  bufs.headers[2].length = 100;  // any length
  for (auto& h : bufs.headers) {
    ASSERT_EQ(dev->Prepare(&h), AudioResult::Ok);
    ASSERT_EQ(dev->Write(&h), AudioResult::Ok);
  }
  // A buffer of 2940 bytes lasts 16.7 ms (735 frames at 44.1 kHz), so a device that was already
  // playing would have returned the first one by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.DataCount(), 0u);  // opened paused
  ASSERT_EQ(dev->Restart(), AudioResult::Ok);
  ASSERT_TRUE(c.WaitData(3, 5000));
  // Buffers come back in the order they were written, the short one included.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.data[i].buffer, &bufs.headers[i]);
  EXPECT_EQ(dev->Pause(), AudioResult::Ok);
  // Written while paused, so it is not played and comes back through Reset as the fourth.
  ASSERT_EQ(dev->Write(&bufs.headers[0]), AudioResult::Ok);
  EXPECT_EQ(dev->Reset(), AudioResult::Ok);
  EXPECT_EQ(c.DataCount(), 4u);
  EXPECT_EQ(dev->Close(), AudioResult::Ok);
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(backend.OpenOutput(3, PcmFormat{}, c.Callback(), &dev), AudioResult::BadDeviceId);
}

// A second of a sine of `hz` at half scale, 16-bit, on every channel.
std::vector<uint8_t> Sine(uint32_t rate, uint16_t channels, double hz) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < rate; ++i) {
    // The phase comes from the sample's index rather than a running sum, so rounding does not
    // build up. The unsigned cast keeps the bits of negative values for the split into bytes, low
    // byte first.
    auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * hz * i / rate))));
    for (uint16_t c = 0; c < channels; ++c) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return out;
}

// The default output is ALSA's "default" PCM, also where the list holds a
// device at index 0, and each stream on it is a PCM of its own: two play at
// once, and a render client on the default endpoint plays there too.
TEST(AlsaBackendTest, TheDefaultOutputIsAlsasDefaultWithAPcmPerStream) {
  testing::TempDir dir("tw-alsa-default");
  // Unpaced, so the files take the audio at once and the test does not wait for real playing time.
  testing::TAlsaFileDefault sink(dir.File("played"), false);
  testing::ScopedEnv config("ALSA_CONFIG_PATH", sink.ConfigFile());
  AlsaSettings settings;
  settings.outputPins[0] = "null";  // listed first, but not the default
  auto backend = std::make_shared<AlsaAudioBackend>(settings);
  ASSERT_EQ(backend->DeviceNames(AudioDirection::Output).at(0), "null");

  // dev comes last so that it is destroyed first, while the samples, header and collector it uses
  // still exist, even when an assertion leaves the test early.
  struct Stream {
    PcmFormat format;
    double hz;
    std::vector<uint8_t> pcm;
    AudioBuffer header;
    Collector played;
    std::unique_ptr<OutputDevice> dev;
  } streams[2] = {{PcmFormat{44100, 1, 16}, 440, {}, {}, {}, {}}, {PcmFormat{48000, 2, 16}, 1000, {}, {}, {}, {}}};
  for (Stream& st : streams) {
    st.pcm = Sine(st.format.sampleRate, st.format.channels, st.hz);
    // The header points into this element's own vector, which must not be resized or moved while
    // the device has the buffer.
    st.header.data = st.pcm.data();
    st.header.length = static_cast<uint32_t>(st.pcm.size());
    ASSERT_EQ(backend->OpenOutput(-1, st.format, st.played.Callback(), &st.dev), AudioResult::Ok) << LastOpenErrorText();
    ASSERT_EQ(st.dev->Prepare(&st.header), AudioResult::Ok);
    ASSERT_EQ(st.dev->Write(&st.header), AudioResult::Ok);
  }
  // Both are open and filled before either starts, so the two streams really exist side by side on
  // the one default.
  for (Stream& st : streams) ASSERT_EQ(st.dev->Restart(), AudioResult::Ok);
  for (Stream& st : streams) {
    ASSERT_TRUE(st.played.WaitData(1, 10000));
    ASSERT_EQ(st.dev->Close(), AudioResult::Ok);
    st.dev.reset();
  }

  // The render side in the mix format of its settings, on the default endpoint.
  RenderSettings render = backend->GetRenderSettings();
  // A rate that neither stream above uses, so that this one's file and map keys stay apart from
  // those of the 48 kHz stereo stream.
  render.mixFormat = PcmFormat{32000, 2, 16};
  backend->SetRenderSettings(render);
  std::unique_ptr<RenderClient> client;
  ASSERT_EQ(RenderClient::Activate(backend, -1, &client), kAudioOk);
  EXPECT_EQ(client->Endpoint()->Index(), -1);
  ASSERT_EQ(client->Initialize(ShareMode::Shared, 0, 5000000, 0, render.mixFormat), kAudioOk) << client->ErrorText();
  const std::vector<uint8_t> tone = Sine(32000, 2, 750);
  uint8_t* data = nullptr;
  // Half a second at 32 kHz. A frame is 4 bytes (two 16-bit channels), so the copy takes the first
  // 64,000 of the tone's 128,000 bytes.
  const uint32_t frames = 16000;
  ASSERT_EQ(client->GetBuffer(frames, &data), kAudioOk);
  std::memcpy(data, tone.data(), size_t{frames} * 4);
  ASSERT_EQ(client->ReleaseBuffer(frames, 0), kAudioOk);
  ASSERT_EQ(client->Start(), kAudioOk);
  uint32_t padding = 1;
  // Waits until the client reports no frames left, so that the tone has gone out before the client
  // is dropped.
  ASSERT_TRUE(testing::WaitUntil([&] { return client->GetCurrentPadding(&padding) == kAudioOk && padding == 0; }, 10000));
  client.reset();

  std::map<std::string, double> heard;  // "<channels>-<rate>": the tone of each channel's samples
  // The keys also carry the channel: "2-48000/1" is the second channel of the 48 kHz stereo
  // stream.
  for (const auto& s : sink.Streams()) {
    for (int c = 0; c < s.channels; ++c)
      heard[std::to_string(s.channels) + "-" + std::to_string(s.rate) + "/" + std::to_string(c)] =
          testing::ToneFrequency(s.Channel(c), static_cast<uint32_t>(s.rate));
  }
  // One mono and two stereo streams make 1 + 2 + 2 = 5 channels; a stream that never reached the
  // default would leave its keys out.
  ASSERT_EQ(heard.size(), 5u) << "three streams of their own";
  // Each stream has a tone of its own, so audio that landed in the wrong file would show as a
  // wrong frequency.
  EXPECT_NEAR(heard["1-44100/0"], 440, 2);
  EXPECT_NEAR(heard["2-48000/0"], 1000, 2);
  EXPECT_NEAR(heard["2-48000/1"], 1000, 2);
  EXPECT_NEAR(heard["2-32000/0"], 750, 2);
  EXPECT_NEAR(heard["2-32000/1"], 750, 2);
}

// What an open that failed leaves for the user: the device and ALSA's reason.
TEST(AlsaBackendTest, OpenFailuresSayWhichDeviceAndWhy) {
  testing::TempDir dir("tw-alsa-missing");
  AlsaSettings settings;
  settings.outputPins[0] = "null";
  settings.outputPins[1] = "tw_no_such_pcm";
  auto backend = std::make_shared<AlsaAudioBackend>(settings);
  // Covers a pinned PCM that does not exist, a broken default, a format ALSA's device is not
  // opened for and an index beyond the list. The last row succeeds and must leave no text.
  struct Row {
    const char* config;  // "missing": a default that names a PCM that does not exist
    int index;
    PcmFormat format;
    AudioResult result;
    std::string text;
  } rows[] = {
      {"", 1, PcmFormat{44100, 2, 16}, AudioResult::NoDriver,
       "ALSA PCM \"tw_no_such_pcm\" cannot be opened: No such file or directory"},
      {"missing", -1, PcmFormat{44100, 2, 16}, AudioResult::NoDriver,
       "ALSA PCM \"default\" cannot be opened: No such file or directory"},
      {"", 0, PcmFormat{44100, 2, 24}, AudioResult::BadFormat,
       "ALSA PCM \"null\" cannot be opened for 44100 Hz, 2 channels, 24-bit samples"},
      {"", 250, PcmFormat{44100, 2, 16}, AudioResult::BadDeviceId, "there is no sound output 250"},
      {"", 0, PcmFormat{44100, 2, 16}, AudioResult::Ok, ""},
  };
  const std::string missing = testing::TAlsaFileDefault::MissingDefault(dir.Path(), "tw_no_such_pcm");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    testing::ScopedEnv config("ALSA_CONFIG_PATH", std::string(row.config) == "missing" ? missing : "");
    // Put there so that a stale message shows: a failed open has to replace it and a successful
    // one has to clear it.
    SetLastOpenErrorText("left over");
    std::unique_ptr<OutputDevice> dev;
    EXPECT_EQ(backend->OpenOutput(row.index, row.format, nullptr, &dev), row.result);
    EXPECT_EQ(LastOpenErrorText(), row.text);
    if (dev) dev->Close();
  }

  // A render client on the missing default keeps the reason for its player.
  testing::ScopedEnv config("ALSA_CONFIG_PATH", missing);
  std::unique_ptr<RenderClient> client;
  // Activating does not open the PCM, so it succeeds even here. The failure comes from Initialize,
  // whose code only says that the device is unusable; the error text carries ALSA's reason.
  ASSERT_EQ(RenderClient::Activate(backend, -1, &client), kAudioOk);
  PcmFormat mix;
  client->GetMixFormat(&mix);
  EXPECT_EQ(client->Initialize(ShareMode::Shared, 0, 1000000, 0, mix), kAudioDeviceInvalidated);
  EXPECT_EQ(client->ErrorText(), "ALSA PCM \"default\" cannot be opened: No such file or directory");
}

}  // namespace
}  // namespace tw::audio
