/*
 * Moves files through the download and upload streams over a logged-in connector and checks the
 * bytes, the request lines and the errors. A stream sends its request and reads the head of the
 * reply when constructed; the data then follows raw or in numbered blocks, as the server's reply
 * decides. Downloads are read until Read gives nothing more, uploads are written and finished with
 * Flush, and Completed tells whether the whole file went through. Streams borrow the connector by
 * reference, so it must outlive them, and the connection has to be in step again before its next
 * request.
 */
#include "client/fileshare/GfsTransferStreams.h"

#include <gtest/gtest.h>

#include "client/fileshare/tests/GfsClientTesting.h"

namespace tw {
namespace {

using testing::ConnectorFor;
using testing::TGfsDownloadMode;
using testing::TGfsTestServer;
using testing::TGfsUploadMode;

// The block size is given in KiB and reaches the wire in bytes, so 1 becomes BlockSize=1024; zero
// or less asks for a raw upload.
TGfsPutRequest Put(const std::string& uri, int64_t size, int32_t blockKiB) {
  TGfsPutRequest put;
  put.Uri = uri;
  put.DataSize = size;
  put.BlockSize = blockKiB;
  return put;
}

TGfsPutRequest Everything() {
  TGfsPutRequest put = Put("/u", 3, 1);
  put.AllowOverWrite = true;
  put.Attributes = 33;
  put.ModifiedDate = 45413.25;
  put.CreateDate = 45413.5;
  // The access date has no counterpart among the values expected on the wire, unlike the other two
  // dates.
  put.AccessedDate = 45000;
  put.CartId = "C7";
  return put;
}

class GfsTransferStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { server.AddAccount(testing::kUser, testing::kPassword); }

  std::unique_ptr<TGfsConnector> Connected() {
    auto c = ConnectorFor(server);
    c->SetConnected(true);
    EXPECT_TRUE(c->Connected());
    return c;
  }

  // Everything a download stream gives, or the error it raised.
  static std::string ReadAll(TGfsDownloadStream& d, std::string* error = nullptr) {
    std::string out;
    // 7000 is no multiple of the 4096-byte blocks used below, so reads have to cross block
    // borders. Bytes received before an error are still returned.
    char buf[7000];
    try {
      for (int64_t n; (n = d.Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    } catch (const EGfsError& e) {
      if (error) *error = e.what();
    }
    return out;
  }

  TGfsTestServer server;
};

TEST_F(GfsTransferStreamsTest, DownloadsInBothModesWithTheirProperties) {
  const std::string bytes = testing::RandomBytes(100000);
  server.PutFile("/Public/a.bin", bytes, {"ProductCode={A1}", "ProductVersion=1.2"});
  for (TGfsDownloadMode mode : {TGfsDownloadMode::Raw, TGfsDownloadMode::Blocked}) {
    SCOPED_TRACE(mode == TGfsDownloadMode::Raw ? "raw" : "blocked");
    server.SetDownloadMode(mode, 4096);
    auto c = Connected();
    TGfsDownloadStream d(*c, "", true, "/Public/a.bin", false, "0-");
    // The mode is learned from the reply: the request line checked below is the same for both
    // modes.
    EXPECT_EQ(d.UsesBlocking(), mode == TGfsDownloadMode::Blocked);
    // The blank line that ends the properties is kept as a last, empty entry, which is why two
    // properties count as three.
    EXPECT_EQ(d.Properties(), (std::vector<std::string>{"ProductCode={A1}", "ProductVersion=1.2", ""}));
    // Seeking to the end reports the announced size before any data is read, and must not disturb
    // the read that follows.
    EXPECT_EQ(d.Seek(0, TDataStream::soEnd), 100000);
    EXPECT_EQ(ReadAll(d), bytes);
    EXPECT_TRUE(d.Completed());
    EXPECT_EQ(d.Seek(0, TDataStream::soBeginning), 0);
    // The stream cannot be repositioned: asked for 5, it answers 100000 instead.
    EXPECT_EQ(d.Seek(5, TDataStream::soBeginning), 100000);
    EXPECT_EQ(server.Requests("get").back().Request, R"(get "/Public/a.bin","Lock=1","Range=0-")");

    // Properties only: no data, and the connection stays in step.
    TGfsDownloadStream p(*c, "3", false, "/Public/a.bin", true);
    EXPECT_TRUE(p.Completed());
    EXPECT_EQ(p.Properties().size(), 3u);
    EXPECT_EQ(server.Requests("get").back().Request, R"(get "/Public/a.bin","Preview=3","PropertiesOnly=1")");
    // Leftover bytes of a transfer would be taken for the answer to this ping, so "100 OK" proves
    // the reply was consumed exactly.
    c->RequestKeepAlive();
    EXPECT_EQ(c->LastResponce(), "100 OK");
  }
}

TEST_F(GfsTransferStreamsTest, BadDownloadRepliesAndBlockHeaders) {
  // More property lines than a file's properties may take: 20,000 of 60 bytes.
  std::vector<std::string> manyProperties{"200 OK", "Size: 1"};
  for (int i = 0; i < 20000; ++i) manyProperties.push_back("P" + std::to_string(i) + "=" + std::string(54, 'v'));
  manyProperties.push_back("");
  // Needs a name of its own, since the table keeps just a pointer to its characters.
  const std::string tooLarge = GfsPropertiesTooLargeText();
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    const char* error;
    bool closeAfter = false;
  } cases[] = {
      {"refusal", {"404 not found"}, "404 not found"},
      {"size not a number", {"200 OK", "Size: ten", ""}, "Invalid responce the from server, the size value is not valid!"},
      {"property block cut short", {"205 OK", "Size: 3", "A=1"},
       "Invalid responce the from server, the size value is not valid!", true},
      {"first block out of order", {"205 OK", "Size: 3", "", "206 1:3:x", "abc"},
       "error a data block was not sent in the correct order!"},
      {"empty signature", {"205 OK", "Size: 10", "", "206 0:10:"}, "error header format incorrect!"},
      {"no colon", {"205 OK", "Size: 10", "", "206 5"}, "error Header format is incorrect!"},
      {"not a block", {"205 OK", "Size: 10", "", "207 0:3:x"}, "Error: 207 0:3:x"},
      {"bad signature", {"205 OK", "Size: 3", "", "206 0:3:0123", "abc"}, "The data is not valid!"},
      {"a block over 16 MiB", {"205 OK", "Size: 20000000", "", "206 0:16777217:x"}, "error header format incorrect!"},
      {"properties over their limit", manyProperties, tooLarge.c_str(), true},
      // Truncated files are not complete downloads.
      {"end block before the announced size", {"205 OK", "Size: 10", "", "206 0:0:x"}, ""},
  };
  // A block header is 206 with number, length and signature, the numbers starting at 0. So "206
  // 1:3:x" as the first block is out of order, and a length of 16777217 is one byte over 16 MiB.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing after the reply lets a property block without its final blank line end at once
    // instead of waiting for the time-out.
    server.SetLineReply("get", c.reply, c.closeAfter);
    auto conn = Connected();
    std::string error;
    // Errors in the head come from the constructor and are caught here; errors in the blocks come
    // from Read and are caught in ReadAll.
    try {
      TGfsDownloadStream d(*conn, "", false, "/x", false);
      ReadAll(d, &error);
      if (error.empty()) {
        // An end block after 0 of 10 bytes raises nothing, so a caller has to ask Completed to
        // notice a short file.
        EXPECT_FALSE(d.Completed());
      }
    } catch (const EGfsError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
  // A header line without a second colon carries no data and is passed over.
  server.SetLineReply("get", {"205 OK", "Size: 0", "", "206 0:3", "206 0:0:x"});
  auto conn = Connected();
  TGfsDownloadStream d(*conn, "", false, "/x", false);
  EXPECT_EQ(ReadAll(d), "");
  EXPECT_TRUE(d.Completed());
}

TEST_F(GfsTransferStreamsTest, UploadRequestForms) {
  struct Case {
    const char* name;
    TGfsPutRequest put;
    std::vector<std::string> values;  // after the URI
  } cases[] = {
      {"raw", Put("/u", 3, 0), {"ByteSize=3", "Attributes=0"}},
      {"negative block size is raw", Put("/u", 3, -4), {"ByteSize=3", "Attributes=0"}},
      {"block size clamped to 64 KiB", Put("/u", 3, 100), {"ByteSize=3", "BlockSize=65536", "Attributes=0"}},
      {"everything", Everything(),
       {"ByteSize=3", "BlockSize=1024", "Overwrite=1", "Attributes=33", "Created=45413.5", "Modified=45413.25",
        "CartId=C7"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows start without the file, since the first three do not ask to overwrite it.
    server.RemoveFile("/u");
    auto conn = Connected();
    // The blanks around a line are removed and the empty line is left out, as an empty line would
    // end the property block early.
    c.put.Properties = {"  Title=Three  ", "", "Kind=x"};
    {
      TGfsUploadStream u(*conn, c.put);
      EXPECT_EQ(u.Write("abc", 3), 3);
      u.Flush();
      EXPECT_TRUE(u.Completed());
    }
    auto put = server.Requests("put").back();
    std::vector<std::string> expected{"/u"};
    expected.insert(expected.end(), c.values.begin(), c.values.end());
    // 100 KiB would be 102400 bytes and is cut to 65536, while -4 sends no BlockSize at all, just
    // like 0.
    EXPECT_EQ(put.Values, expected);
    EXPECT_EQ(put.Properties, (std::vector<std::string>{"Title=Three", "Kind=x"}));
    EXPECT_EQ(server.File("/u")->Bytes, "abc");
  }
  // Another verb, and a property line that would add lines.
  auto conn = Connected();
  TGfsPutRequest put = Put("/u", 3, 0);
  put.AllowOverWrite = true;
  put.Command = "putx";
  try {
    TGfsUploadStream u(*conn, put);
    ADD_FAILURE() << "accepted";
  } catch (const EGfsError& e) {
    EXPECT_STREQ(e.what(), "Upload failed. 500 Unknown command putx");
  }
  // A block size larger than any block may be is none.
  put.Command.clear();
  server.SetLineReply("put", {"305 OK", "BlockSize: 2147483647"});
  try {
    auto fresh = Connected();
    TGfsUploadStream u(*fresh, Put("/u", 3, 1));
    ADD_FAILURE() << "accepted";
  } catch (const EGfsError& e) {
    // The oversized grant is treated as if the server had named no size, so no buffer of 2 GiB is
    // set up.
    EXPECT_STREQ(e.what(), "The expected blocking byte count was not provided!");
  }
  server.SetLineReply("put", {});
  // Sent as it stands, this one property would arrive as two lines. The constructor must raise
  // before the request line goes out.
  put.Properties = {"Title=a\r\nOverwrite=1"};
  EXPECT_THROW({ TGfsUploadStream u(*conn, put); }, EGfsError);
  // The four rows and the attempt with the oversized block make five; putx is recorded under its
  // own verb.
  EXPECT_EQ(server.Requests("put").size(), std::size(cases) + 1);  // nothing went out
}

TEST_F(GfsTransferStreamsTest, BlockedUploadEndsWithTheEndBlockAndTheVerdicts) {
  // Exactly one buffer's worth: one full block, then the end block 1.
  server.SetUploadMode(TGfsUploadMode::BlockedValidated, 1024);
  auto conn = Connected();
  const std::string bytes = testing::RandomBytes(1024);
  {
    TGfsUploadStream u(*conn, Put("/one", 1024, 1));
    EXPECT_TRUE(u.UsesBlocking());
    EXPECT_TRUE(u.ServerValidationRequired());
    EXPECT_EQ(u.GrantedBlockSize(), 1024);
    EXPECT_EQ(u.Write(bytes.data(), 1024), 1024);
    // All bytes are written, but the upload is not complete until Flush has sent the end block and
    // read the verdict.
    EXPECT_FALSE(u.Completed());
    u.Flush();
    EXPECT_TRUE(u.Completed());
    EXPECT_EQ(u.LastResponce(), "100 OK");
  }
  auto headers = server.Requests("put").back().BlockHeaders;
  ASSERT_EQ(headers.size(), 2u);
  // Compares the beginning only, because the signature behind the second colon depends on the
  // data.
  EXPECT_EQ(headers[0].rfind("305 0:1024:", 0), 0u);
  EXPECT_EQ(headers[1].rfind("305 1:0:", 0), 0u);
  EXPECT_EQ(server.File("/one")->Bytes, bytes);

  // With each block acknowledged, a "305 ok" answer ends the acknowledgements.
  server.SetUploadMode(TGfsUploadMode::BlockedVerifyEach, 1000);
  server.SetVerifyStopAfter(0);
  const std::string more = testing::RandomBytes(4500, 7);
  {
    // The client asks for 1024 bytes and the server grants 1000, so 4500 bytes make four full
    // blocks, one of 500 and the end block: the six headers counted below.
    TGfsUploadStream u(*conn, Put("/more", 4500, 1));
    EXPECT_TRUE(u.VerifyEachBlock());
    EXPECT_EQ(u.Write(more.data(), 4500), 4500);
    // The first acknowledgement already said to stop, so the remaining blocks go out without
    // waiting for one.
    EXPECT_FALSE(u.VerifyEachBlock());
    u.Flush();
    EXPECT_TRUE(u.Completed());
  }
  EXPECT_EQ(server.File("/more")->Bytes, more);
  EXPECT_EQ(server.Requests("put").back().BlockHeaders.size(), 6u);
}

}  // namespace
}  // namespace tw
