// The extraction threads against the scripted logger: tagged files read
// back by mutagen, whole frames after the tag, the failure table, a
// terminate in the middle of a download, and the classic variant's
// ID3v1.1 tag and file time.
#include "client/extract/ExtractClientThread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "platform/time/DateFormat.h"
#include "client/extract/tests/TagReading.h"
#include "client/testing/FakeLogger.h"
#include "service/testing/ProgramHarness.h"
#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {

using namespace tw::testing;

DayTime Local(int year, int month, int day, int hour, int minute, int second) {
  DateTimeParts p;
  p.year = year, p.month = month, p.day = day, p.hour = hour, p.minute = minute, p.second = second;
  return LocalToUtc(EncodeDateTime(p));
}

// 20 frames of 128 kbit/s, 44.1 kHz (417 bytes each), each told by its bytes.
const std::string kFrames = MpegTestStream(MpegTestHeader(1, 3, 9, 0), std::vector<int>(20, 0));
// The reply begins and ends inside a frame, as the logger's may.
const std::string kReply = kFrames.substr(417 + 150) + kFrames + kFrames.substr(0, 200);
// The whole frames the files must hold.
const std::string kWholeFrames = kFrames.substr(417 * 2) + kFrames;

TFakeReply Mp3Reply(const std::string& body = kReply) {
  TFakeReply r = TFakeReply::Bytes(body, "audio/mpeg");
  r.Headers.push_back("Last-modified: Mon, 04 Jun 2018 21:59:50 GMT");
  return r;
}

// The reply's head with its whole length, then only the first bodyBytes
// bytes before the connection closes.
TFakeReply Dropped(size_t bodyBytes) {
  return TFakeReply::RawBytes("HTTP/1.1 200 OK\r\nContent-type: audio/mpeg\r\nContent-length: " +
                              std::to_string(kReply.size()) + "\r\nConnection: close\r\n\r\n" +
                              kReply.substr(0, bodyBytes));
}

class ExtractClientThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { logger.AddAccount("listener", "s3cret"); }

  // An item as the desktop dialog builds it: a whole URL, which the thread
  // appends to its ServerAddress as it stands.
  TExtractSentrovaInfo Item(DayTime start, DayTime end, const std::string& file) {
    TExtractSentrovaInfo i;
    i.DateRange = {start, end};
    i.ByteSize = 8000;
    i.SourceUrl = "http://" + logger.Url("command=mp3&channel=2&startdate=20180604");
    i.DestinationFullFileName = dir.File(file);
    return i;
  }
  void Configure(TExtractThreadBase& t) {
    t.SetUserAccount("listener");
    t.SetUserPassword("s3cret");
    t.SetChannelName("Studio A");
  }
  static void Run(TExtractThreadBase& t) {
    t.Start();
    t.WaitFor();
  }
  // A thread of one item of channel 3 into `file`, the classic variant or
  // the desktop one, configured with the account.
  std::unique_ptr<TExtractThreadBase> OneItem(bool classic, const std::string& file) {
    std::unique_ptr<TExtractThreadBase> t;
    if (classic) {
      TFileItemList items;
      TFileItem* item = items.Add(file.substr(0, file.rfind('.')));
      item->FileId = "/Logger?command=mp3&channel=2";
      item->CreatedDateTime = 1;
      item->ModifiedDateTime = 1.01;
      t = std::make_unique<TClassicExtractClientThread>(dir.Path(), items);
      t->SetServerAddress(logger.HostPort());
    } else {
      t = std::make_unique<TExtractClientThread>(std::vector<TExtractSentrovaInfo>{Item(1, 1.01, file)});
    }
    Configure(*t);
    return t;
  }

  TFakeLogger logger;
  TempDir dir{"tw-extract"};
  ScopedTimeZone zone{"CET-1CEST,M3.5.0,M10.5.0/3"};
  ScopedFormatLocale locale{"en_US.UTF-8"};
};

TEST_F(ExtractClientThreadTest, TwoTaggedFilesThePictureInTheFirstOnly) {
  TW_REQUIRE_MUTAGEN();
  logger.SetReply("mp3", Mp3Reply());
  // Monday 2018-06-04 23:59:50 to 00:00:10 the next day, then ten minutes on Tuesday.
  const DayTime a = Local(2018, 6, 4, 23, 59, 50), b = Local(2018, 6, 5, 0, 0, 10), c = Local(2018, 6, 5, 0, 10, 0);
  TExtractClientThread t({Item(a, b, "out/first.mp3"), Item(b, c, "out/second.mp3")});
  Configure(t);
  t.SetTagGenre("Speech");
  t.SetTagPublisher("Radio Nord");
  t.SetTagCopyright("(c) Radio Nord");
  t.SetTagComment("Logged audio");
  t.SetTagAuthorURL("http://radio.example/");
  const std::string picture = TFakeLogger::ImageFixture();
  t.SetTagJpegImage(std::make_unique<TMemoryDataStream>(picture));
  std::atomic<int> done{0};
  std::thread::id doneOn;
  t.OnThreadDone = [&](TExtractThreadBase&) {
    doneOn = std::this_thread::get_id();
    ++done;
  };
  Run(t);

  EXPECT_EQ(t.ServerResponceCode(), 200);
  EXPECT_EQ(t.ServerResponce(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(t.Aborted());
  EXPECT_EQ(done.load(), 1);
  EXPECT_NE(doneOn, std::this_thread::get_id());
  ASSERT_EQ(logger.RequestCount(), 2u);
  EXPECT_EQ(logger.Requests()[0].User, "listener");
  EXPECT_TRUE(logger.Requests()[0].Authorized);
  EXPECT_EQ(logger.Requests()[0].Field("channel"), "2");

  const std::string first = ReadFile(dir.File("out/first.mp3")), second = ReadFile(dir.File("out/second.mp3"));
  EXPECT_FALSE(FileExists(dir.File("out/first.mp3.part")));
  EXPECT_EQ(t.FilesWritten(), 2u);
  EXPECT_EQ(t.BytesWritten(), double(first.size() + second.size()));

  // Behind each tag: exactly the whole frames of the reply.
  const TId3v2Read tag1 = ReadId3v2(first), tag2 = ReadId3v2(second);
  ASSERT_TRUE(tag1.Valid);
  ASSERT_TRUE(tag2.Valid);
  EXPECT_EQ(tag1.Version, 4);
  EXPECT_TRUE(first.substr(tag1.Size) == kWholeFrames);
  EXPECT_TRUE(second.substr(tag2.Size) == kWholeFrames);

  // The frames in their order, as mutagen reads them untranslated.
  EXPECT_EQ(MutagenFrames(dir.File("out/first.mp3")),
            (std::vector<std::string>{
                "version 4",
                "APIC=cover front, Here is an image (image/jpeg, " + std::to_string(picture.size()) + " bytes)",
                "TIT2=Mon 23:59:50 to Tue 00:00:10",
                "TPE1=Studio A",
                "TPE2=Studio A",
                "TALB=Mon Jun 04 18 to Tue",
                "TYER=2018",
                "TDAT=06-04",
                "TIME=215950",
                "TDRC=2018-06-04 21:59:50",
                "TCON=Speech",
                "TPUB=Radio Nord",
                "TENC=QUV Sentrova 1.0 LAME MP3",
                "TCOP=(c) Radio Nord",
                "TRCK=1/2",
                "COMM==eng=Logged audio",
                "WOAR=http://radio.example/",
            }));
  // mutagen-inspect's view: the second file has no picture, its own texts
  // and track, and the audio it finds is the 38 frames.
  const std::vector<std::string> inspected = MutagenInspect(dir.File("out/second.mp3"));
  auto has = [&](const std::string& line) {
    return std::find(inspected.begin(), inspected.end(), line) != inspected.end();
  };
  EXPECT_TRUE(has("TALB=Tue Jun 05 2018"));
  EXPECT_TRUE(has("TIT2=Tue 00:00:10 to 00:10:00"));
  EXPECT_TRUE(has("TRCK=2/2"));
  EXPECT_TRUE(has("TDRC=2018-06-04 22:00:10"));
  EXPECT_TRUE(has("- MPEG 1 layer 3, 128000 bps (CBR?), 44100 Hz, 2 chn, 0.99 seconds (audio/mp3)"))
      << ::testing::PrintToString(inspected);
  for (const std::string& line : inspected) EXPECT_EQ(line.rfind("APIC", 0), std::string::npos) << line;
}

TEST_F(ExtractClientThreadTest, WithoutTagsTheFilesHoldOnlyFrames) {
  logger.SetReply("mp3", Mp3Reply());
  std::vector<uint32_t> filesSeen;
  TExtractClientThread t({Item(1, 1.01, "a.mp3"), Item(1.01, 1.02, "b.mp3")});
  Configure(t);
  t.SetIncludeId3Version2Tags(false);
  t.SetTagJpegImage(std::make_unique<TMemoryDataStream>(TFakeLogger::ImageFixture()));
  t.OnExtractStatus = [&](TExtractThreadBase&, uint32_t files, double, DayTime) { filesSeen.push_back(files); };
  Run(t);
  EXPECT_EQ(t.ServerResponceCode(), 200);
  EXPECT_TRUE(ReadFile(dir.File("a.mp3")) == kWholeFrames);
  EXPECT_TRUE(ReadFile(dir.File("b.mp3")) == kWholeFrames);
  EXPECT_EQ(t.FilesWritten(), 2u);
  ASSERT_FALSE(filesSeen.empty());
  EXPECT_EQ(filesSeen.front(), 0u);
  EXPECT_EQ(filesSeen.back(), 2u);
  EXPECT_TRUE(std::is_sorted(filesSeen.begin(), filesSeen.end()));
}

TEST_F(ExtractClientThreadTest, FailedItemsAreTriedTwiceAndSpoilNoFile) {
  const std::string older = "an older file of that name";
  WriteFile(dir.File("blocker"), "a file where a folder must go");
  struct Case {
    const char* name;
    TFakeReply reply;
    std::string destination;
    int code;
    std::string response;
    size_t requests;
  } cases[] = {
      {"not found", TFakeReply::Error(404, "No audio"), "clip.mp3", 404, "HTTP/1.1 404 Not Found", 2},
      {"body dropped midway", Dropped(1000), "clip.mp3", 600,
       "Only 1000 of the " + std::to_string(kReply.size()) + " bytes of the audio reply were received!", 2},
      {"no frames", TFakeReply::Bytes(std::string(9000, 'x'), "audio/mpeg"), "clip.mp3", 600,
       "Unable to decode the mpeg audio!", 2},
      {"folder cannot be made", Mp3Reply(), "blocker/sub/clip.mp3", 600,
       "Unable to create the directory \"" + dir.File("blocker/sub") + "\"!", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.SetReply("mp3", c.reply);
    logger.ClearRequests();
    if (c.destination == "clip.mp3") WriteFile(dir.File("clip.mp3"), older);
    TExtractClientThread t({Item(1, 1.01, c.destination)});
    Configure(t);
    Run(t);
    EXPECT_EQ(t.ServerResponceCode(), c.code);
    EXPECT_EQ(t.ServerResponce(), c.response);
    EXPECT_EQ(logger.RequestCount(), c.requests);
    EXPECT_EQ(t.FilesWritten(), 0u);
    EXPECT_EQ(t.BytesWritten(), 0.0);
    EXPECT_FALSE(t.Aborted());
    if (c.destination == "clip.mp3") {
      EXPECT_EQ(ReadFile(dir.File("clip.mp3")), older);
    }
    EXPECT_FALSE(FileExists(dir.File(c.destination + ".part")));
    EXPECT_FALSE(DirectoryExists(dir.File("blocker/sub")));
  }
  // No server at all is a failure too, not an empty success.
  const int deadPort = FreeLoopbackPort();
  std::vector<TExtractSentrovaInfo> items = {Item(1, 1.01, "clip.mp3")};
  items[0].SourceUrl = "127.0.0.1:" + std::to_string(deadPort) + "/Logger?command=mp3";
  TExtractClientThread refused(items);
  refused.SetServerAddress("");
  Run(refused);
  EXPECT_EQ(refused.ServerResponceCode(), 600);
  EXPECT_EQ(refused.ServerResponce().rfind("No reply from the server 127.0.0.1:" + std::to_string(deadPort), 0), 0u)
      << refused.ServerResponce();
  EXPECT_EQ(ReadFile(dir.File("clip.mp3")), older);
}

TEST_F(ExtractClientThreadTest, RepliesThatAreNoMpegAudioOrComeTooLateLeaveNoFile) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-type: audio/mpeg\r\nContent-length: " +
                           std::to_string(kReply.size()) + "\r\n\r\n";
  TFakeReply pageAsAudio = TFakeReply::ProxyPage();
  pageAsAudio.ContentType = "audio/mpeg";
  TFakeReply dripped = TFakeReply::RawBytes(head + kReply);
  dripped.DripFrom = 0;
  dripped.DripMs = 100;
  TFakeReply headOnly = TFakeReply::RawBytes(head + kReply);
  headOnly.StallAfter = static_cast<int64_t>(head.size());
  const std::string noTime = "The server did not answer in time.", noMpeg = "Unable to decode the mpeg audio!";
  struct Row {
    const char* what;
    TFakeReply reply;
    std::string desktop, classic;
  } rows[] = {
      {"a proxy's page", TFakeReply::ProxyPage(), noMpeg,
       "The reply of the server is not MPEG audio (content type \"text/html\")."},
      {"a page said to be audio", pageAsAudio, noMpeg, noMpeg},
      {"the head a byte at a time", dripped, noTime, noTime},
      {"the head and then nothing", headOnly, noTime, noTime},
  };
  for (bool classic : {false, true})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(classic ? "classic: " : "desktop: ") + r.what);
      logger.SetReply("mp3", r.reply);
      logger.ClearRequests();
      std::unique_ptr<TExtractThreadBase> t = OneItem(classic, "clip.mp3");
      // Each wait alone would last half a minute; the reply must come within half a second.
      t->SetTimeOuts(30, 30);
      t->SetReplyTimeOut(500);
      const auto started = std::chrono::steady_clock::now();
      Run(*t);
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2 * 0.5 + 5)
          << "two tries, each within its time-out plus a little";
      EXPECT_EQ(t->ServerResponceCode(), 600);
      EXPECT_EQ(t->ServerResponce(), classic ? r.classic : r.desktop);
      EXPECT_EQ(logger.RequestCount(), 2u);
      EXPECT_EQ(t->FilesWritten(), 0u);
      EXPECT_FALSE(FileExists(dir.File("clip.mp3")));
      EXPECT_FALSE(FileExists(dir.File("clip.mp3.part")));
      logger.ReleaseStalls();
    }
}

// A server that sends whole frames for a while and then drips a byte now
// and then: each try ends within the reply time-out of the last whole frame
// (the classic variant: of the last whole block), with the time-out text and
// no file, though each byte comes well within the time-out of a wait.
TEST_F(ExtractClientThreadTest, ADripAfterTheFirstFramesEndsTheExtractionWithinItsTimeOut) {
  // 400 frames (167 KB): more than the classic variant's first look and a
  // block after it.
  const std::string frames = MpegTestStream(MpegTestHeader(1, 3, 9, 0), std::vector<int>(400, 0));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-type: audio/mpeg\r\nContent-length: " +
                           std::to_string(frames.size()) + "\r\n\r\n";
  // Whole frames up to 100,000 bytes, then a byte every 100 ms: a frame every 40 s.
  logger.SetReply("mp3", TFakeReply::Dripped(head + frames, static_cast<int64_t>(head.size()) + 100000, true, 100));
  for (bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic" : "desktop");
    logger.ClearRequests();
    std::unique_ptr<TExtractThreadBase> t = OneItem(classic, "drip.mp3");
    t->SetTimeOuts(30, 30);
    t->SetReplyTimeOut(1000);
    t->Start();
    // A generous wait: the run must end by itself, not by a terminate.
    EXPECT_TRUE(WaitUntil([&] { return t->Finished(); }, 60000)) << "the drip kept the extraction alive";
    t->Terminate();
    t->WaitFor();
    EXPECT_EQ(t->ServerResponceCode(), 600);
    EXPECT_EQ(t->ServerResponce(), "The server did not answer in time.");
    EXPECT_EQ(logger.RequestCount(), 2u);
    EXPECT_EQ(t->FilesWritten(), 0u);
    EXPECT_EQ(t->BytesWritten(), 0.0);
    EXPECT_FALSE(FileExists(dir.File("drip.mp3")));
    EXPECT_FALSE(FileExists(dir.File("drip.mp3.part")));
    logger.ReleaseStalls();
  }
}

TEST_F(ExtractClientThreadTest, ARetriedItemIsCountedOnce) {
  // The first try is cut short after part of its body, the second is whole.
  logger.PushReply("mp3", Dropped(3000));
  logger.SetReply("mp3", Mp3Reply());
  TExtractClientThread t({Item(1, 1.01, "clip.mp3")});
  Configure(t);
  Run(t);
  EXPECT_EQ(t.ServerResponceCode(), 200);
  EXPECT_EQ(logger.RequestCount(), 2u);
  const std::string file = ReadFile(dir.File("clip.mp3"));
  EXPECT_EQ(t.FilesWritten(), 1u);
  EXPECT_EQ(t.BytesWritten(), double(file.size()));
  const TId3v2Read tag = ReadId3v2(file);
  ASSERT_TRUE(tag.Valid);
  for (const auto& f : tag.Frames) {
    if (f.first == "TRCK") {
      EXPECT_EQ(f.second, std::string("\x01\xFF\xFE" "1\0/\0" "1\0", 9));
    }
  }
  EXPECT_TRUE(file.substr(tag.Size) == kWholeFrames);
}

TEST_F(ExtractClientThreadTest, TerminateDuringTheSecondItem) {
  for (bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic" : "desktop");
    logger.ClearRequests();
    logger.PushReply("mp3", Mp3Reply());
    // The second reply stops after 2,000 bytes and waits.
    TFakeReply stalled = Mp3Reply();
    stalled.StallAfter = 2000;
    logger.SetReply("mp3", stalled);
    std::unique_ptr<TExtractThreadBase> t;
    if (classic) {
      TFileItemList items;
      for (const char* name : {"c-one", "c-two"}) {
        TFileItem* item = items.Add(name);
        item->FileId = "/Logger?command=mp3&channel=2";
        item->CreatedDateTime = 1;
        item->ModifiedDateTime = 1.01;
        item->ByteSize = 8000;
      }
      t = std::make_unique<TClassicExtractClientThread>(dir.Path(), items);
      t->SetServerAddress(logger.HostPort());
    } else {
      t = std::make_unique<TExtractClientThread>(
          std::vector<TExtractSentrovaInfo>{Item(1, 1.01, "d-one.mp3"), Item(1.01, 1.02, "d-two.mp3")});
    }
    Configure(*t);
    // Long time-outs: only the terminate can end the stalled download.
    t->SetTimeOuts(120, 120);
    t->Start();
    const std::string one = dir.File(classic ? "c-one.mp3" : "d-one.mp3");
    const std::string two = dir.File(classic ? "c-two.mp3" : "d-two.mp3");
    ASSERT_TRUE(logger.WaitForRequests(2, 30000));
    ASSERT_TRUE(WaitUntil([&] { return t->LastSessionWritten() == 1; }, 30000));
    // The second item is being written when the terminate comes.
    ASSERT_TRUE(WaitUntil([&] { return FileExists(two + ".part"); }, 30000));
    t->Terminate();
    EXPECT_TRUE(WaitUntil([&] { return t->Finished(); }, 30000));
    t->WaitFor();
    EXPECT_EQ(t->FilesWritten(), 1u);
    EXPECT_TRUE(FileExists(one));
    EXPECT_FALSE(FileExists(two));
    EXPECT_EQ(t->BytesWritten(), double(FileSizeOf(one) - (classic ? 128 : 0)));
    EXPECT_EQ(logger.RequestCount(), 2u);
    if (classic) {
      // The classic run keeps what it was writing, under its temporary name.
      EXPECT_TRUE(FileExists(two + ".part"));
    } else {
      EXPECT_FALSE(FileExists(two + ".part"));
      EXPECT_TRUE(static_cast<TExtractClientThread&>(*t).Aborted());
    }
    logger.ReleaseStalls();
  }
}

TEST_F(ExtractClientThreadTest, ClassicAppendsAnId3v1TagAndSetsTheRangeEndAsFileTime) {
  // The reply is copied as it stands, partial frames and all.
  logger.SetReply("mp3", Mp3Reply());
  const DayTime start = Local(2018, 6, 4, 23, 59, 50), end = Local(2018, 6, 5, 0, 0, 10);
  TFileItemList items;
  TFileItem* item = items.Add("Studio A/2018/June/Monday/clip 1");
  item->FileId = "/Logger?command=mp3&channel=2&StartDate=20180604";
  item->ByteSize = 9000;
  item->CreatedDateTime = start;
  item->ModifiedDateTime = end;
  TClassicExtractClientThread t(dir.Path() + "/", items);
  Configure(t);
  t.SetServerAddress(logger.HostPort());
  // 40 characters: the tag holds the first 28.
  t.SetTagComment("0123456789012345678901234567890123456789");
  EXPECT_EQ(t.Items()[0]->FileName, dir.Path() + "/Studio A/2018/June/Monday/clip 1.mp3");
  Run(t);
  ASSERT_EQ(t.ServerResponceCode(), 200) << t.ServerResponce();
  ASSERT_EQ(logger.RequestCount(), 1u);
  EXPECT_EQ(logger.Requests()[0].Target, "/Logger?command=mp3&channel=2&StartDate=20180604");
  EXPECT_EQ(logger.Requests()[0].Version, "HTTP/1.0");
  const std::string path = t.Items()[0]->FileName;
  const std::string file = ReadFile(path);
  ASSERT_EQ(file.size(), kReply.size() + 128);
  EXPECT_TRUE(file.substr(0, kReply.size()) == kReply);
  auto field = [](const std::string& text, size_t width) { return text + std::string(width - text.size(), '\0'); };
  const std::string expected = "TAG" + field("Mon 23:59:50 to Tue 00:00:10", 30) + field("Studio A", 30) +
                               field("Mon Jun 04 18 to Tue", 30) + "2018" + "0123456789012345678901234567" +
                               std::string("\0\x01\x0C", 3);
  EXPECT_EQ(file.substr(kReply.size()), expected);
  EXPECT_EQ(t.FilesWritten(), 1u);
  EXPECT_EQ(t.BytesWritten(), double(kReply.size()));
  // Linux keeps no creation time: the last-write time is the range's end.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NEAR(UnixSecondsToDays(double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9), end, 0.001 / 86400);

  // A body cut short: a failure, and no file under either name.
  logger.SetReply("mp3", Dropped(2500));
  TFileItemList again;
  again.Add("short")->FileId = "/Logger?command=mp3";
  TClassicExtractClientThread s(dir.Path(), again);
  Configure(s);
  s.SetServerAddress(logger.HostPort());
  Run(s);
  EXPECT_EQ(s.ServerResponceCode(), 600);
  EXPECT_EQ(s.ServerResponce().rfind("Only ", 0), 0u) << s.ServerResponce();
  EXPECT_FALSE(FileExists(dir.File("short.mp3")));
  EXPECT_FALSE(FileExists(dir.File("short.mp3.part")));
}

}  // namespace
}  // namespace tw
