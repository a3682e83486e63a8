/*
 * Builds MP3 tags as byte strings in memory and writes each to a stream with a single Write call.
 * For ID3v2, the texts and the picture become frames gathered in one buffer, and the header is
 * made last because it states their total size. A frame that would not fit only sets a flag,
 * checked once before the header is made. The ID3v1 tag is a fixed block filled in by offset. Both
 * writers turn a failure into EID3TagError.
 */
#include "client/extract/Mp3Id3Tags.h"

#include <cmath>
#include <cstdio>

#include "core/TextCodec.h"
#include "platform/time/DateFormat.h"

namespace tw {

namespace {

constexpr uint32_t kMaxSyncSafe = (1u << 28) - 1;
constexpr uint8_t kUtf16WithBom = 1;

// Writes v as four bytes of seven bits each, highest first: 300 is 2 * 128 + 44 and becomes 00 00
// 02 2C. Bits above the 28th are dropped, so v must be checked against kMaxSyncSafe beforehand.
void PutSyncSafe(std::string& out, uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out += static_cast<char>((v >> shift) & 0x7F);
}

// UTF-16LE with its mark, optionally with the two-byte terminator.
std::string Utf16Text(const std::string& utf8, bool terminated) {
  std::string out = "\xFF\xFE";
  for (char16_t c : Utf8ToUtf16(utf8)) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  if (terminated) out.append(2, '\0');
  return out;
}

// ISO-8859-1, as URL frames and MIME types are written; other characters become '?'.
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (char32_t c : Utf8ToUtf32(utf8)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

class TFrames {
 public:
  bool Add(const char* id, const std::string& body) {
    // The ten bytes are the frame's own header, which counts towards the tag's size but not the
    // frame's. fTooLarge stays set, so callers may ignore the result and ask TooLarge() once at
    // the end.
    if (body.size() > kMaxSyncSafe || fBytes.size() + 10 + body.size() > kMaxSyncSafe) {
      fTooLarge = true;
      return false;
    }
    fBytes.append(id, 4);
    PutSyncSafe(fBytes, static_cast<uint32_t>(body.size()));
    fBytes.append(2, '\0');
    fBytes += body;
    return true;
  }
  void Text(const char* id, const std::string& text) {
    if (!text.empty()) Add(id, std::string(1, static_cast<char>(kUtf16WithBom)) + Utf16Text(text, false));
  }
  bool TooLarge() const { return fTooLarge; }
  const std::string& Bytes() const { return fBytes; }

 private:
  std::string fBytes;
  bool fTooLarge = false;
};

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

bool ReadWhole(TDataStream& s, std::string& out) {
  s.Seek(0, TDataStream::soBeginning);
  char buf[32768];
  for (;;) {
    const int64_t n = s.Read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after every block, so reading an oversized picture stops at most one buffer past the
    // limit.
    if (out.size() > kMaxSyncSafe) return false;
  }
  return true;
}

std::string TagFailure(int code) { return "Failed ID3 tag creation, code: " + std::to_string(code); }

}  // namespace

bool BuildID3V2Tag(const TID3V2TagInfo& TagInfo, std::string& tag, int* code) {
  TFrames f;
  if (TagInfo.ImageStream != nullptr) {
    std::string body(1, static_cast<char>(kUtf16WithBom));
    // The MIME type is Latin-1 and ends in one zero byte, whatever the encoding byte says; that
    // byte governs the description, which needs a two-byte terminator.
    body += Latin1(TagInfo.ImageMimeType);
    body += '\0';
    body += '\x03';  // front cover
    body += Utf16Text("Here is an image", true);
    std::string picture;
    if (!ReadWhole(*TagInfo.ImageStream, picture)) {
      if (code) *code = id3TooLarge;
      return false;
    }
    f.Add("APIC", body + picture);
  }
  f.Text("TIT2", TagInfo.aTitle);
  f.Text("TPE1", TagInfo.aArtist);
  f.Text("TPE2", TagInfo.aArtist);
  f.Text("TALB", TagInfo.aAlbum);
  if (TagInfo.UTCRecordDate > 1) {
    const DateTimeParts p = DecodeDateTime(TagInfo.UTCRecordDate);
    char year[8];
    std::snprintf(year, sizeof year, "%04d", p.year);
    f.Text("TYER", year);
    f.Text("TDAT", TwoDigits(p.month) + "-" + TwoDigits(p.day));
    f.Text("TIME", TwoDigits(p.hour) + TwoDigits(p.minute) + TwoDigits(p.second));
    f.Text("TDRC", std::string(year) + "-" + TwoDigits(p.month) + "-" + TwoDigits(p.day) + "T" + TwoDigits(p.hour) +
                       ":" + TwoDigits(p.minute) + ":" + TwoDigits(p.second));
  }
  f.Text("TCON", TagInfo.aGenre);
  f.Text("TPUB", TagInfo.aPublisher);
  f.Text("TENC", kId3EncoderText);
  f.Text("TCOP", TagInfo.aCopyRight);
  if (TagInfo.TrackNumber > 0) {
    std::string track = std::to_string(TagInfo.TrackNumber);
    if (TagInfo.TotalTracks > 0) track += "/" + std::to_string(TagInfo.TotalTracks);
    f.Text("TRCK", track);
  }
  if (!TagInfo.aComment.empty())
    f.Add("COMM", std::string(1, static_cast<char>(kUtf16WithBom)) + "eng" + Utf16Text("", true) +
                      Utf16Text(TagInfo.aComment, false));
  // URL frames carry no encoding byte, so this one goes straight to Add instead of through Text.
  if (!TagInfo.aAuthorURL.empty()) f.Add("WOAR", Latin1(TagInfo.aAuthorURL));
  if (f.TooLarge()) {
    if (code) *code = id3TooLarge;
    return false;
  }
  // The caller's string is first changed here, so a failure above leaves it as it was.
  tag = "ID3";
  tag += '\x04';  // version 2.4.0, no flags
  tag += '\0';
  tag += '\0';
  PutSyncSafe(tag, static_cast<uint32_t>(f.Bytes().size()));
  tag += f.Bytes();
  if (code) *code = id3Ok;
  return true;
}

void WriteID3V2Tag(TDataStream& Stream, const TID3V2TagInfo& TagInfo) {
  std::string tag;
  int code = id3Ok;
  if (!BuildID3V2Tag(TagInfo, tag, &code)) throw EID3TagError(TagFailure(code));
  if (Stream.Write(tag.data(), static_cast<int64_t>(tag.size())) != static_cast<int64_t>(tag.size()))
    throw EID3TagError(TagFailure(id3WriteFailed));
}

std::string BuildID3V1Tag(const std::string& Title, const std::string& Artist, const std::string& Album, int Year,
                          const std::string& Comment) {
  // Starts at full length and all zeros. Each later replace swaps equal numbers of bytes, so the
  // offsets hold and short texts stay zero-filled.
  std::string tag(128, '\0');
  auto put = [&tag](size_t at, size_t width, const std::string& text) {
    const std::string_view cut = Utf8TruncateBytes(text, width);
    tag.replace(at, cut.size(), cut);
  };
  tag.replace(0, 3, "TAG");
  put(3, 30, Title);
  put(33, 30, Artist);
  put(63, 30, Album);
  char year[8];
  // This must come to exactly four characters, or the comment behind it would shift: 476 is padded
  // with one space, and 12000 becomes 0 behind three spaces.
  std::snprintf(year, sizeof year, "%4d", Year >= 10000 || Year < 0 ? 0 : Year);
  tag.replace(93, 4, year);
  put(97, 28, Comment);
  // A zero here followed by a non-zero byte is how ID3v1.1 marks a track number, which is why the
  // comment gets 28 bytes and not 30.
  tag[125] = '\0';
  tag[126] = '\x01';  // track
  tag[127] = '\x0C';  // genre "Other"
  return tag;
}

void WriteID3V1Tag(TDataStream& Stream, const std::string& Title, const std::string& Artist,
                   const std::string& Album, int Year, const std::string& Comment) {
  const std::string tag = BuildID3V1Tag(Title, Artist, Album, Year, Comment);
  if (Stream.Write(tag.data(), 128) != 128) throw EID3TagError(TagFailure(id3WriteFailed));
}

void ExtractTagTexts(DayTime UtcStart, DayTime UtcEnd, std::string& Album, std::string& Title) {
  const DayTime s = UtcToLocal(UtcStart), e = UtcToLocal(UtcEnd);
  // Days are compared in local time: 21:59:50 to 22:00:10 UTC lies within one UTC day, but two
  // hours further east it crosses midnight and takes the two-day form.
  if (std::floor(s) != std::floor(e)) {
    Album = FormatDateTime("DDD MMM DD YY", s) + " to " + FormatDateTime("DDD", e);
    Title = FormatDateTime("DDD HH:NN:SS", s) + " to " + FormatDateTime("DDD HH:NN:SS", e);
  } else {
    Album = FormatDateTime("DDD MMM DD YYYY", s);
    Title = FormatDateTime("DDD HH:NN:SS", s) + " to " + FormatDateTime("HH:NN:SS", e);
  }
}

}  // namespace tw
