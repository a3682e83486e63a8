#pragma once
// The tags of extracted MP3 files: an ID3v2.4 tag written in front of the
// audio (text frames in UTF-16 with a byte-order mark, an optional front
// cover picture), and the 128-byte ID3v1.1 tag the classic player appends.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/DataStream.h"
#include "platform/time/Clock.h"

namespace tw {

// "Failed ID3 tag creation, code: <n>".
class EID3TagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What goes into one ID3v2 tag. Texts are UTF-8; empty ones are left out.
struct TID3V2TagInfo {
  std::string aTitle;
  std::string aAlbum;
  std::string aArtist;
  std::string aGenre;
  std::string aPublisher;
  std::string aCopyRight;
  std::string aComment;
  std::string aAuthorURL;
  DayTime UTCRecordDate = 0;  // the recording's start; dates only when after 1899-12-31
  int TrackNumber = 0;        // written when above 0, as "n/total" when TotalTracks is above 0
  int TotalTracks = 0;
  TDataStream* ImageStream = nullptr;  // the front cover, read whole from its start; not owned
  std::string ImageMimeType;

  void Clear() { *this = TID3V2TagInfo(); }
};

// The text of the encoder frame of every tag.
inline constexpr const char* kId3EncoderText = "QUV Sentrova 1.0 LAME MP3";

// Result codes of saving a tag.
enum : int {
  id3Ok = 0,
  id3TooLarge = 1,    // the frames pass the 256 MiB an ID3v2 size can hold
  id3WriteFailed = 2, // the stream took fewer bytes than the tag
};

// The tag's bytes: "ID3" 2.4.0, then the frames APIC (when a picture is
// given: "Here is an image", front cover), TIT2, TPE1, TPE2 (both the
// artist), TALB, the dates TYER, TDAT ("MM-DD"), TIME ("HHNNSS") and TDRC
// ("YYYY-MM-DDTHH:NN:SS", all in UTC), TCON, TPUB, TENC, TCOP, TRCK, COMM
// (language "eng", no description) and WOAR. False with the code in *code
// when the tag cannot be built.
bool BuildID3V2Tag(const TID3V2TagInfo& TagInfo, std::string& tag, int* code);
// Writes the tag at the stream's position; raises EID3TagError for a
// non-zero code.
void WriteID3V2Tag(TDataStream& Stream, const TID3V2TagInfo& TagInfo);

// The 128-byte ID3v1.1 tag: "TAG", title, artist and album (30 bytes each),
// the year right-aligned in 4 characters (0 from the year 10000 on), the
// comment (28 bytes), a zero byte, track 1 and genre 12 ("Other"). Texts are
// cut at a character boundary and zero-filled.
std::string BuildID3V1Tag(const std::string& Title, const std::string& Artist, const std::string& Album, int Year,
                          const std::string& Comment);
// Appends it at the stream's position; raises EID3TagError when the stream
// takes fewer bytes.
void WriteID3V1Tag(TDataStream& Stream, const std::string& Title, const std::string& Artist,
                   const std::string& Album, int Year, const std::string& Comment);

// The album and title of an extracted range, from its UTC start and end shown
// in local time with the locale's names: on one day "Mon Jun 04 2018" and
// "Mon 10:00:00 to 11:00:00"; over two days "Mon Jun 04 18 to Tue" and
// "Mon 23:59:50 to Tue 00:00:10".
void ExtractTagTexts(DayTime UtcStart, DayTime UtcEnd, std::string& Album, std::string& Title);

}  // namespace tw
