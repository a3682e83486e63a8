/*
 * Keeps CSV logs in which the newest row stands directly below the header. WriteLog holds fLock
 * while it reads the whole file, puts the header in order, inserts the row from FormRow, trims the
 * old end and saves the result. TGfsDebugLoggerScope makes such a logger the debug sink for its
 * own lifetime.
 */
#include "client/util/GfsCsvDebugLog.h"

#include "core/Files.h"
#include "core/TextCodec.h"
#include "client/fileshare/GfsGlobals.h"
#include "platform/time/Clock.h"
#include "platform/time/DateFormat.h"

namespace tw {

namespace {

std::string InQuotes(const std::string& s) { return "\"" + s + "\""; }

bool NeedsQuotes(std::string_view item) { return item.find_first_of(" ,\"") != std::string_view::npos; }

}  // namespace

TGfsDebugLogger::TGfsDebugLogger(std::string Folder) : fFolder(std::move(Folder)) {}

std::string TGfsDebugLogger::FileNameOf(int Kind) {
  switch (Kind) {
    case 0: return "DebugLog.Csv";
    case 1: return "Tx.Csv";
    case 2: return "access.Csv";
    default: return {};
  }
}

// Each line of the text becomes a cell of its own, so the two lines "a b" and "c" give "a b",c
// with quotes around the first only. Quotes inside a quoted cell are doubled.
std::string TGfsDebugLogger::MessageCell(std::string_view Text) {
  const std::vector<std::string> lines = SplitLines(Text);
  if (lines.size() == 1 && lines[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    if (!NeedsQuotes(lines[i])) {
      out += lines[i];
      continue;
    }
    out += '"';
    for (char c : lines[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string TGfsDebugLogger::FormRow(std::string_view Text) const {
  const std::string when = FormatDateTime("ddddd tt", UtcToLocal(GetClock().NowDays()));
  return InQuotes(when) + ", " + InQuotes(GfsLogonValue(TGfsLogonValue::SiteName)) + ", " +
         InQuotes(GfsLogonValue(TGfsLogonValue::UserId)) + ", " + InQuotes(GetProductFolderName()) + "," +
         InQuotes(GfsLogonValue(TGfsLogonValue::ClientUserId)) + "," +
         InQuotes(GfsLogonValue(TGfsLogonValue::ClientApplicationId)) + "," + MessageCell(Text);
}

void TGfsDebugLogger::WriteLog(const std::string& Text, int Kind) {
  std::lock_guard<std::mutex> lock(fLock);
  if (Kind < 0) return;
  try {
    // A kind above 2 has no file name; its row still goes to OnWriteLog but is not saved.
    const std::string name = FileNameOf(Kind);
    std::string path;
    if (!name.empty()) {
      const std::string folder = fFolder.empty() ? GetSettingsPath() : fFolder;
      if (!folder.empty()) path = JoinPath(folder, name);
    }
    std::vector<std::string> lines;
    if (!path.empty() && FileExists(path)) {
      if (auto bytes = ReadWholeFile(path)) lines = SplitLines(DecodeText(*bytes));
      while (!lines.empty() && lines.back().empty()) lines.pop_back();
    }
    // After this step there is at least a header, which the insertion at begin() + 1 relies on.
    if (lines.empty())
      lines.push_back(kGfsDebugLogHeader);
    else if (!SameTextIgnoreCase(lines[0], kGfsDebugLogHeader))
      lines[0] = kGfsDebugLogHeader;
    const std::string row = FormRow(Text);
    lines.insert(lines.begin() + 1, row);
    // The handler runs under fLock, so it must not call WriteLog on this logger. If it throws, the
    // row is not saved.
    if (OnWriteLog) OnWriteLog(*this, row, Kind);
    // New rows enter at the top, so cutting the end drops the oldest.
    if (lines.size() > kGfsDebugLogMaxLines) lines.resize(lines.size() - kGfsDebugLogTrimLines);
    if (!path.empty()) SaveFileAtomic(path, JoinLinesCrLf(lines));
  } catch (...) {
    // The log never fails its caller.
  }
}

TGfsDebugLoggerScope::TGfsDebugLoggerScope(std::string Folder)
    : fLogger(std::make_shared<TGfsDebugLogger>(std::move(Folder))) {
  SetGfsDebugSink(fLogger);
}

TGfsDebugLoggerScope::~TGfsDebugLoggerScope() {
  // A sink installed since then is left in place.
  if (GfsDebugSink() == fLogger) SetGfsDebugSink(nullptr);
}

}  // namespace tw
