/*
 * Delivers event records to syslog, to memory, to a text stream or to several of these at once.
 * The sinks share one Write call, so a caller holding an EventLog need not know where its text
 * ends up. MakeDefaultEventLog puts the sinks for a service together behind a TeeEventLog, which
 * passes each record on in the order the sinks were added. The memory and text sinks each guard
 * their own state with a lock.
 */
#include "platform/service/EventLog.h"

#include <ctime>
#include <syslog.h>
#include <unistd.h>

#include "platform/store/Folders.h"

namespace tw {

const char* EventTypeName(EventType type) {
  switch (type) {
    case EventType::Information: return "Information";
    case EventType::Warning: return "Warning";
    case EventType::Error: return "Error";
  }
  // Reached only by a value outside the enumerators, which is shown as plain information.
  return "Information";
}

// The ident is kept in a member because openlog may hold on to the pointer instead of copying the
// string; it has to live until closelog.
SyslogEventLog::SyslogEventLog(std::string ident) : fIdent(std::move(ident)) {
  ::openlog(fIdent.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SyslogEventLog::~SyslogEventLog() { ::closelog(); }

// Only the type and the text reach syslog; category and id are dropped. The text goes through "%s"
// so that a percent sign in it is not read as a format.
void SyslogEventLog::Write(EventType type, const std::string& text, int category, int id) {
  int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
  ::syslog(prio, "%s", text.c_str());
}

void MemoryEventLog::Write(EventType type, const std::string& text, int category, int id) {
  std::lock_guard<std::mutex> g(fLock);
  fRecords.push_back(EventRecord{type, category, id, text});
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep writing.
std::vector<EventRecord> MemoryEventLog::Records() const {
  std::lock_guard<std::mutex> g(fLock);
  return fRecords;
}

std::vector<std::string> MemoryEventLog::Texts() const {
  std::lock_guard<std::mutex> g(fLock);
  std::vector<std::string> out;
  out.reserve(fRecords.size());
  for (const auto& r : fRecords) out.push_back(r.text);
  return out;
}

size_t MemoryEventLog::Count(const std::string& text) const {
  std::lock_guard<std::mutex> g(fLock);
  size_t n = 0;
  for (const auto& r : fRecords)
    if (r.text == text) ++n;
  return n;
}

void MemoryEventLog::Clear() {
  std::lock_guard<std::mutex> g(fLock);
  fRecords.clear();
}

TextEventLog::TextEventLog(std::string name, const std::string& path) : fName(std::move(name)) {
  fFile = std::fopen(path.c_str(), "ae");
  // Ownership is taken only when the open succeeded, so fclose is not called on a null file. Write
  // then does nothing, and MakeDefaultEventLog asks Ok() before it adds the sink.
  fOwnsFile = fFile != nullptr;
}

TextEventLog::TextEventLog(std::string name) : fName(std::move(name)), fFile(stderr) {}

TextEventLog::~TextEventLog() {
  if (fOwnsFile) std::fclose(fFile);
}

std::string TextEventLog::FormatLine(const std::string& name, EventType type, const std::string& text, int category,
                                     int id) {
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += ' ';
  line += name;
  line += '[' + std::to_string(::getpid()) + "] ";
  line += EventTypeName(type);
  // With category 3 and id 7 a warning reads "Warning 3/7: " before its text. A CR LF pair in the
  // text turns into two blanks.
  line += ' ' + std::to_string(category) + '/' + std::to_string(id) + ": ";
  // One message, one line: line breaks inside the text become blanks.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

void TextEventLog::Write(EventType type, const std::string& text, int category, int id) {
  if (!fFile) return;
  std::string line = FormatLine(fName, type, text, category, id) + '\n';
  // The line is complete before the lock is taken and goes out in one piece, so lines from several
  // threads do not mix. The flush hands it over at once instead of leaving it in the buffer.
  std::lock_guard<std::mutex> g(fLock);
  std::fwrite(line.data(), 1, line.size(), fFile);
  std::fflush(fFile);
}

// Dropping null sinks here lets Write call each one without a test. The list has no lock, so add
// the sinks before other threads write.
void TeeEventLog::Add(std::shared_ptr<EventLog> sink) {
  if (sink) fSinks.push_back(std::move(sink));
}

void TeeEventLog::Write(EventType type, const std::string& text, int category, int id) {
  for (const auto& s : fSinks) s->Write(type, text, category, id);
}

std::shared_ptr<EventLog> MakeDefaultEventLog(const std::string& serviceName) {
  auto tee = std::make_shared<TeeEventLog>();
  tee->Add(std::make_shared<SyslogEventLog>(serviceName));
  // Standard error is used only when it is a terminal.
  if (::isatty(2)) tee->Add(std::make_shared<TextEventLog>(serviceName));
  std::string file = GetEnvOr("TAPEWARDEN_EVENT_LOG_FILE", "");
  if (!file.empty()) {
    auto f = std::make_shared<TextEventLog>(serviceName, file);
    if (f->Ok()) tee->Add(f);
  }
  return tee;
}

}  // namespace tw
