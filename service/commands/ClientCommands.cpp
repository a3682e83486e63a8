// The command dispatcher and the ten commands of the control protocol.
#include "service/commands/ClientCommands.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>

#include "shared/datatree/ReadyLoggerEnv.h"
#include "service/http/HttpHelpers.h"
#include "service/commands/ClipFrames.h"
#include "shared/mp3/MultiFileStream.h"
#include "shared/mp3/PcmToLameMp3.h"
#include "service/skim/SkimMarkers.h"
#include "shared/config/ChannelRef.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "shared/util/FileList.h"

namespace tw {

// The order here is a contract with StatusText, which writes its cells by position with no names:
// 2 cells for the group, 7 for the recorder, 3 for each of two archivers and 8 for each of two
// delay players, 31 in all. A column added, moved or removed here needs the same change in the row
// built there.
const char* const kStatusHeader =
    "\"Channel:N\",\"Mode:N\",\"RecState:N\",\"RecPos:F\",\"RecLeft:N\",\"RecRight:N\",\"RecSilenceIntLeft:N\","
    "\"RecSilenceIntRight:N\",\"RecError:N\",\"Arc1State:N\",\"Arc1Pos:F\",\"Arc1Error:N\",\"Arc2State:N\","
    "\"Arc2Pos:F\",\"Arc2Error:N\",\"Dly1State:N\",\"Dly1Pos:F\",\"Dly1Delta:F\",\"Dly1Left:N\",\"Dly1Right:N\","
    "\"Dly1SilenceIntLeft:N\",\"Dly1SilenceIntRight:N\",\"Dly1Error:N\",\"Dly2State:N\",\"Dly2Pos:F\","
    "\"Dly2Delta:F\",\"Dly2Left:N\",\"Dly2Right:N\",\"Dly2SilenceIntLeft:N\",\"Dly2SilenceIntRight:N\","
    "\"Dly2Error:N\"";

namespace {

constexpr int64_t kLiveStreamSize = 0x3FFFFFFF;  // a live reply never ends by itself

const char* const kMsgNotImplemented = "Command not implemented!";
const char* const kMsgChannelNotValid = "The specified channel is not valid!";

std::string Quoted(const std::string& v) { return "\"" + v + "\""; }
std::string N(int64_t v) { return std::to_string(v); }

// A value is quoted only when it holds a comma, a quote or a blank.
std::string Cell(const std::string& v) {
  // Without this early return plain numbers would be quoted too.
  if (v.find_first_of(",\" ") == std::string::npos) return v;
  std::string q = "\"";
  // A quote inside the value is doubled, so a"b leaves as "a""b" and a CSV reader gets one cell
  // back.
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}
// The formatted number goes through Cell, so that a comma in it could not split the column in two.
std::string F(int64_t stamp) { return Cell(FormatFloat(static_cast<double>(stamp))); }

// None stands for an empty value as well as for one that ParseInt32 refuses, so a caller cannot
// tell the two apart and gives one message for both.
std::optional<int32_t> IntegerParam(const std::vector<std::string>& params, const char* name) {
  std::string v = FieldValue(params, name);
  if (v.empty()) return std::nullopt;
  return ParseInt32(v);
}

// Body of a reply: everything written so far, read from its start.
void SetTextBody(TClientCommandResult& r, const std::string& text) {
  auto s = std::make_unique<TMemoryDataStream>(text);
  // The size has to be taken before the move below, which leaves s null.
  r.ResultSize = s->GetSize();
  s->SetPosition(0);
  r.ResultStream = std::move(s);
  r.ResultOk = true;
}

// Clears whatever a command had already put into the stream and the size, so a failure carries its
// text alone. It returns nothing, which lets the commands leave with "return Fail(...)".
void Fail(TClientCommandResult& r, const std::string& text) {
  r.ResultOk = false;
  r.ResultStream.reset();
  r.ResultSize = 0;
  r.ResultStr = text;
}

// ---- status, startlog, options, test -------------------------------------------

void StatusCommand(TClientCommandHost& host, TClientCommandResult& r) {
  TArchiveRecorderStatus status;
  host.GetCurrentStatus(status);
  SetTextBody(r, StatusText(status, host.Options()));
}

// A file read beside its writer; the open failure is the answer.
void FileCommand(const std::string& fileName, TClientCommandResult& r) {
  try {
    auto s = std::make_unique<TFileDataStream>(fileName, TFileDataStream::fmOpenRead);
    // This is the size at the moment of opening; what a writer appends later is not counted in it.
    r.ResultSize = s->GetSize();
    r.ResultStream = std::move(s);
    r.ResultOk = true;
  } catch (const std::exception& e) {
    Fail(r, e.what());
  }
}

void StartLogCommand(TClientCommandHost& host, TClientCommandResult& r) {
  // The log lies beside the configuration file and shares its base name: logger.cfg would give
  // logger.startup.txt.
  FileCommand(ChangeFileExt(host.CurrentConfigFileName(), ".startup.txt"), r);
}

void OptionsCommand(TClientCommandHost& host, TClientCommandResult& r) { FileCommand(host.CurrentConfigFileName(), r); }

// Runs the preparation of the data tree and answers with the lines it logged. When an exception
// ends the preparation, the lines logged up to then are dropped and only the exception's text is
// sent.
void TestCommand(TClientCommandHost& host, TClientCommandResult& r) {
  try {
    TReadyLoggerEnv env;
    // Set before ReadyEnv, because the preparation plans with this spool length.
    env.SetSpoolMinutes(host.SpoolMinutes());
    env.ReadyEnv(host.CurrentBaseDataPath(), host.Options(), true);
    SetTextBody(r, JoinLinesCrLf(env.LogData()));
  } catch (const std::exception& e) {
    Fail(r, e.what());
  }
}

// ---- sessions, image, markers ---------------------------------------------------

void SessionsCommand(TClientCommandHost& host, const std::vector<std::string>& params, TClientCommandResult& r) {
  auto channel = IntegerParam(params, "channel");
  if (!channel) return Fail(r, kMsgChannelNotValid);
  // Clients count channels from 0 and the messages from 1. The sum is made in 64 bits because the
  // number is not checked yet: 2147483647 would overflow an int32_t when 1 is added.
  const int64_t n = int64_t{*channel} + 1;
  if (!TChannelRef::Of(*channel).Valid()) return Fail(r, "Invalid channel number " + N(n));
  const std::string index = ArchiveIndexFileName(host.CurrentBaseDataPath(), *channel);
  // A missing index gets its own message here, apart from the errors ListSessionsText reports for
  // an index that exists.
  if (!FileExists(index)) return Fail(r, "Unable to locate the archive database for channel " + N(n));
  std::string text, error;
  if (!ListSessionsText(index, text, error)) return Fail(r, error);
  SetTextBody(r, text);
}

void ImageCommand(TClientCommandHost& host, const std::vector<std::string>& params, TClientCommandResult& r) {
  auto channel = IntegerParam(params, "channel");
  if (!channel) return Fail(r, kMsgChannelNotValid);
  const int64_t n = int64_t{*channel} + 1;
  // Any channel number whose picture exists is served; the name is built
  // from the number alone, so it stays in the pictures folder.
  const std::string file = ChannelImageFileName(host.CurrentBaseDataPath(), *channel);
  if (!FileExists(file)) return Fail(r, "Unable to locate the image for channel " + N(n));
  try {
    auto s = std::make_unique<TFileDataStream>(file, TFileDataStream::fmOpenRead);
    r.ResultSize = s->GetSize();
    r.ResultStream = std::move(s);
    r.ResultOk = true;
  } catch (const std::exception&) {
    // The picture can vanish or be locked between the check above and the opening. The exception's
    // own text is left out and the client gets this fixed message.
    Fail(r, "Unable to access image for channel " + N(n));
  }
}

void MarkersCommand(TClientCommandHost& host, const std::vector<std::string>& params, TClientCommandResult& r) {
  auto channel = IntegerParam(params, "channel");
  if (!channel) return Fail(r, kMsgChannelNotValid);
  // Null is a normal answer of the host, for a system that keeps no marks, so it is tested before
  // use.
  TSkimMarkers* markers = host.SkimMarkers();
  if (!markers) return Fail(r, "Markers are not available on this system!");
  std::ostringstream text;
  markers->ReadChannelData(*channel, text);
  SetTextBody(r, text.str());
}

// ---- live ------------------------------------------------------------------------

std::optional<TPcmToLameBitRate> BitRateOfKbps(int32_t kbps) {
  // Walks the enumeration by number, which needs the values from br_32 to br_320 to follow each
  // other without gaps. Only an exact match counts: a number between two rates is not rounded but
  // gives none.
  for (int i = br_32; i <= br_320; ++i) {
    auto rate = static_cast<TPcmToLameBitRate>(i);
    if (BitRateToKbps(rate) == kbps) return rate;
  }
  return std::nullopt;
}

void LiveCommand(TClientCommandHost& host, const std::vector<std::string>& params, TClientCommandResult& r) {
  // The text is kept beside the parsed number so that the refusal can quote what the client sent.
  const std::string channelText = FieldValue(params, "channel");
  auto channel = channelText.empty() ? std::nullopt : ParseInt32(channelText);
  if (!channel) return Fail(r, "The specified channel " + Quoted(channelText) + " is not valid!");
  const std::string rateText = FieldValue(params, "bitrate");
  // Used when the request names no bit rate. A rate that is given but not known is refused and
  // does not fall back to this one.
  TPcmToLameBitRate rate = br_64;
  if (!rateText.empty()) {
    auto kbps = ParseInt32(rateText);
    auto found = kbps ? BitRateOfKbps(*kbps) : std::nullopt;
    if (!found) return Fail(r, "The specified mp3 bit rate " + Quoted(rateText) + " is not valid!");
    rate = *found;
  }
  // One second of MP3 per block, so that a player gets audio as it is made.
  r.ResultBlockTransferSize = static_cast<uint16_t>(std::min(BitRateToKbps(rate) * 125, 32768));

  const int64_t n = int64_t{*channel} + 1;
  // Negative channels are refused too (channel -1 is no side of group 0).
  const TChannelRef ref = TChannelRef::Of(*channel);
  // Has to stay ahead of the host calls below, which take the group number of a valid channel.
  if (!ref.Valid()) return Fail(r, "Invalid channel number " + N(n) + "!");
  const int g = ref.Group;
  // The host is asked about logging only for an enabled group; both cases get the same answer.
  if (!host.GroupEnabled(g) || !host.GroupIsLogging(g)) return Fail(r, "Channel " + N(n) + " recorder is not active!");
  TFifoReaderMode mode = frm_STEREO;
  const TAudioLoggerChannelOptions* opt = host.Options().ChannelGroup(g);
  // In dual mono the two channels of a group are separate recordings, so each gets its own side.
  // In other modes, or when the group has no options, both channels of the group get the same
  // stereo stream.
  if (opt && opt->Mode == acm_DualMono) mode = ref.IsFirst() ? frm_MONO_LEFT : frm_MONO_RIGHT;
  try {
    int64_t startTime = 0;
    std::string error;
    auto stream = host.CreateLiveStream(g, rate, mode, startTime, error);
    if (!stream)
      return Fail(r, error.empty() ? "Unable to create the live audio stream for channel " + N(n) + "!" : error);
    // The host reports the start as a count of 100-ns steps in UTC; the result wants a day time.
    r.ResultModified = FileTimeToDateTime(startTime);
    r.ResultSize = kLiveStreamSize;
    r.ResultStream = std::move(stream);
    r.ResultOk = true;
  } catch (const std::exception& e) {
    Fail(r, e.what());
  }
}

// ---- mp3 -------------------------------------------------------------------------

void Mp3Command(TClientCommandHost& host, const std::vector<std::string>& params, TClientCommandResult& r) {
  // The whole command runs inside the try, so a failure while reading the index, aligning the
  // range or opening clips is answered with its text.
  try {
    const std::string channelText = FieldValue(params, "channel");
    auto channel = channelText.empty() ? std::nullopt : ParseInt32(channelText);
    if (!channel) return Fail(r, "The specified channel " + Quoted(channelText) + " is not valid!");

    std::string error;
    // The time of day is cut off, so a request without StartTime begins at 00:00:00 of its date.
    const DayTime today = std::floor(UtcToLocal(GetClock().NowDays()));
    auto start =
        ParseDateTimeParams(FieldValue(params, "StartDate"), FieldValue(params, "StartTime"), today, error);
    if (!start) return Fail(r, error);
    // Without an end the range lasts one hour, 1/24 of a day: a start at 23:30 ends at 00:30 the
    // next day. An empty EndDate takes its date from this default and not from the start, which
    // matters for starts in the last hour of a day.
    auto end =
        ParseDateTimeParams(FieldValue(params, "EndDate"), FieldValue(params, "EndTime"), *start + 1.0 / 24, error);
    if (!end) return Fail(r, error);

    // SendArchiveRange
    const int64_t n = int64_t{*channel} + 1;
    if (!TChannelRef::Of(*channel).Valid()) return Fail(r, "Invalid channel number " + N(n) + "!");
    const std::string index = ArchiveIndexFileName(host.CurrentBaseDataPath(), *channel);
    if (!FileExists(index)) return Fail(r, "Unable to locate the archive database for channel " + N(n) + "!");
    auto clips = FindArchiveClips(index, *start, *end, error);
    if (!clips) return Fail(r, error);
    // No result means the search failed and error says why; a result without clips means the
    // search worked but the range holds no audio.
    if (clips->ClipFiles.empty()) return Fail(r, "The specified time range does not exist in the audio archive!");
    // Has to run before the offsets are handed to the stream below, which would otherwise get the
    // positions found in proportion to time, regardless of frame borders.
    AlignClipRangeToFrames(index, *clips);
    auto stream = std::make_unique<TMultiFileStream>(true);
    // The clips are joined in the order they are added, which is the order the search listed them
    // in.
    for (const std::string& f : clips->ClipFiles) stream->AddFile(f);
    // Both limits count from the start of their own clip. When one clip covers the range they
    // apply to the same file: an offset of 1000 and an end of 5000 leave 4000 bytes.
    stream->SetLastFileMaxPosition(clips->LastFileMaxPosition);
    stream->SetFirstFileOffset(clips->FirstFileOffset);
    // These two fields carry the start and the end of the range served, not the dates of any file.
    r.ResultModified = clips->RangeStart;
    r.ResultExpires = clips->RangeEnd;
    // Asked for only after both limits are set, so that it is the length of the trimmed range.
    r.ResultSize = stream->GetSize();
    r.ResultStream = std::move(stream);
    r.ResultOk = true;
  } catch (const std::exception& e) {
    Fail(r, e.what());
  }
}

// ---- control ---------------------------------------------------------------------

void ControlCommand(TClientCommandHost& host, const std::vector<std::string>& params, TClientCommandResult& r) {
  auto channel = IntegerParam(params, "channel");
  if (!channel) return Fail(r, "The channel is not specified!");
  // A negative channel is no group either.
  const TChannelRef ref = TChannelRef::Of(*channel);
  if (!ref.Valid()) return Fail(r, kMsgChannelNotValid);
  const int g = ref.Group, side = ref.Side;

  const std::string action = FieldValue(params, "action");
  const bool start = SameTextIgnoreCase(action, "start");
  // Past this check a false start can only mean stop, which the branches below rely on.
  if (!start && !SameTextIgnoreCase(action, "stop"))
    return Fail(r, "The specified action " + Quoted(action) + " is not valid!");

  const std::string device = FieldValue(params, "device");
  // The recorder belongs to the whole group and no side is passed: a request for either channel of
  // a group starts or stops the same recorder, and with it the sound of the other channel.
  if (SameTextIgnoreCase(device, "rec")) {
    // Stopping returns no result, so only a start can be answered as failed; this holds for the
    // three devices alike.
    if (!start)
      host.StopChannelRecorder(g, true);
    else if (!host.StartChannelRecorder(g, true))
      return Fail(r, "Unable to start the record channel!");
  } else if (SameTextIgnoreCase(device, "arc")) {
    // Each side of a group has an archiver of its own, so the other channel is left as it is.
    if (!start)
      host.StopChannelArchiver(g, side, true);
    else if (!host.StartChannelArchiver(g, side, true))
      return Fail(r, "Unable to start the archive channel!");
  } else if (SameTextIgnoreCase(device, "dly")) {
    if (!start)
      host.StopChannelPlayer(g, side, true);
    else if (!host.StartChannelPlayer(g, side, true))
      return Fail(r, "Unable to start the delay channel!");
  } else {
    // Reached before anything was asked of the engine, so an unknown device changes nothing.
    return Fail(r, "The specified device " + Quoted(device) + " is not valid!");
  }
  // The device is quoted as the client spelled it, and the channel as it was sent, counted from 0,
  // unlike the messages of the other commands, which add 1.
  SetTextBody(r, "The device " + Quoted(device) + " on channel " + Quoted(N(*channel)) +
                     (start ? " is started." : " is stopped."));
}

}  // namespace

std::string StatusText(const TArchiveRecorderStatus& status, const TAudioLoggerOptions& options) {
  std::string text = std::string(kStatusHeader) + "\r\n";
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    const TArchiveChannelRecorderStatus& s = status[static_cast<size_t>(g)];
    // Null for a group without options; its row is still written, with mode 0, so that there is a
    // row for each group.
    const TAudioLoggerChannelOptions* opt = options.ChannelGroup(g);
    // The cells follow kStatusHeader from left to right; the compiler cannot notice a swapped or
    // missing one.
    std::vector<std::string> row = {
        N(g), N(opt ? opt->Mode : 0),
        N(s.Recorder.Status.State), F(s.Recorder.Status.LastTimeStamp), N(s.Recorder.LeftPeak),
        N(s.Recorder.RightPeak), N(s.Recorder.SilenceIntervalLeftPeak), N(s.Recorder.SilenceIntervalRightPeak),
        N(s.Recorder.Status.LastErrorCode),
        N(s.Archiver1.Status.State), F(s.Archiver1.Status.LastTimeStamp), N(s.Archiver1.Status.LastErrorCode),
        N(s.Archiver2.Status.State), F(s.Archiver2.Status.LastTimeStamp), N(s.Archiver2.Status.LastErrorCode)};
    // Adds the Dly1 columns and then the Dly2 columns, 8 cells each, which brings the row from 15
    // cells to 31.
    for (const TArchiveChannelStatus* p : {&s.DelayPlayer1, &s.DelayPlayer2}) {
      row.insert(row.end(), {N(p->Status.State), F(p->Status.LastTimeStamp), F(p->Status.LastTimeDelta),
                             N(p->LeftPeak), N(p->RightPeak), N(p->SilenceIntervalLeftPeak),
                             N(p->SilenceIntervalRightPeak), N(p->Status.LastErrorCode)});
    }
    std::string line;
    // Cells are joined as they are, so one that needs quotes must have passed through Cell before.
    for (size_t i = 0; i < row.size(); ++i) line += (i ? "," : "") + row[i];
    text += line + "\r\n";
  }
  return text;
}

namespace {

using TParams = std::vector<std::string>;
using TCommandProc = void (*)(TClientCommandHost&, const TParams&, TClientCommandResult&);

// One command of the protocol: its name, the account it needs, the file
// extension its reply's content type is registered for, and whether byte
// ranges of it are served.
struct TClientCommand {
  const char* Name;
  // Only reported, through ClientCommandAccount; Dispatch runs a command without looking at it.
  TAudioLoggerAccountType Account;  // at_BasicUser: any account
  const char* Extension;
  bool Seekable;
  // A plain function pointer: a lambda in the table converts to it only as long as it captures
  // nothing.
  TCommandProc Run;
};

// The commands in the order the dispatcher compares their names.
constexpr TClientCommand kClientCommands[] = {
    {"status", at_BasicUser, ".txt", false,
     [](TClientCommandHost& h, const TParams&, TClientCommandResult& r) { StatusCommand(h, r); }},
    {"startlog", at_BasicUser, ".txt", false,
     [](TClientCommandHost& h, const TParams&, TClientCommandResult& r) { StartLogCommand(h, r); }},
    {"options", at_BasicUser, ".txt", false,
     [](TClientCommandHost& h, const TParams&, TClientCommandResult& r) { OptionsCommand(h, r); }},
    {"test", at_BasicUser, ".txt", false,
     [](TClientCommandHost& h, const TParams&, TClientCommandResult& r) { TestCommand(h, r); }},
    {"live", at_BasicUser, ".mp3", false, LiveCommand},
    {"sessions", at_BasicUser, ".txt", false, SessionsCommand},
    {"image", at_BasicUser, ".jpg", false, ImageCommand},
    {"markers", at_BasicUser, ".txt", false, MarkersCommand},
    {"mp3", at_BasicUser, ".mp3", true, Mp3Command},
    {"control", at_Admin, ".txt", false, ControlCommand},
};

// The command of that name; none when the dispatcher does not know it.
const TClientCommand* FindClientCommand(const std::string& Command) {
  // The first match wins. The pointer returned leads into the constant table, so it stays valid
  // for the life of the process.
  for (const TClientCommand& c : kClientCommands)
    if (SameTextIgnoreCase(Command, c.Name)) return &c;
  return nullptr;
}

void Dispatch(TClientCommandHost& Host, const std::string& Command, const TParams& CommandParams,
              TClientCommandResult& r) {
  r.ResultStr.clear();
  // The unknown command below returns early, so this has to be set before the lookup.
  r.ResultStreamSeekable = false;
  const TClientCommand* c = FindClientCommand(Command);
  if (!c) {
    r.ResultOk = false;
    r.ResultStr = kMsgNotImplemented;
    return;
  }
  // Type and seekability come from the table before the command runs. The commands do not set
  // them, so both stay as they are when one fails.
  r.ResultMineType = GetMimeType(c->Extension);
  r.ResultStreamSeekable = c->Seekable;
  c->Run(Host, CommandParams, r);
}

}  // namespace

TAudioLoggerAccountType ClientCommandAccount(const std::string& Command) {
  const TClientCommand* c = FindClientCommand(Command);
  // An unknown name needs no special account because it can do nothing: Dispatch uses the same
  // lookup and answers it with kMsgNotImplemented.
  return c ? c->Account : at_BasicUser;
}

std::vector<std::string> ClientCommandNames() {
  std::vector<std::string> names;
  // Read from the table itself, so a command added there appears here without further change.
  for (const TClientCommand& c : kClientCommands) names.emplace_back(c.Name);
  return names;
}

void DispatchClientCommand(TClientCommandHost& Host, TAudioLoggerAccountType AccountType, const std::string& Command,
                           const std::vector<std::string>& CommandParams, TClientCommandResult& Result) {
  (void)AccountType;
  // The outermost catch for the commands. Status, sessions, markers and control have none of their
  // own, so what the host or the index throws in them becomes a failed result here and does not
  // reach the request thread.
  try {
    Dispatch(Host, Command, CommandParams, Result);
  } catch (const std::exception& e) {
    Fail(Result, e.what());
  } catch (...) {
    // Reported: a failure without a text, which the control server answers
    // with its own "Unable to execute the requested command!".
    Fail(Result, "");
  }
  // Needed for the unknown command, which sets ResultOk to false without calling Fail: a stream
  // that Result came with would otherwise stay.
  if (!Result.ResultOk) Result.ResultStream.reset();
}

}  // namespace tw
