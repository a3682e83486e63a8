#pragma once
// The service's event log: one small interface with sinks for syslog, memory
// (tests), a file or stderr (foreground runs), and a fan-out to several sinks.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw {

enum class EventType { Information, Warning, Error };

// "Information", "Warning", "Error".
const char* EventTypeName(EventType type);

struct EventRecord {
  EventType type = EventType::Information;
  int category = 0;
  int id = 0;
  std::string text;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one message. Safe to call from any thread.
  virtual void Write(EventType type, const std::string& text, int category = 0, int id = 0) = 0;

  void Info(const std::string& text, int category = 0, int id = 0) { Write(EventType::Information, text, category, id); }
  void Warning(const std::string& text, int category = 0, int id = 0) { Write(EventType::Warning, text, category, id); }
  void Error(const std::string& text, int category = 0, int id = 0) { Write(EventType::Error, text, category, id); }
};

// syslog(3) with the service name as ident (facility daemon, with the pid).
// openlog is process-wide: keep one of these alive at a time.
class SyslogEventLog final : public EventLog {
 public:
  explicit SyslogEventLog(std::string ident);
  ~SyslogEventLog() override;
  SyslogEventLog(const SyslogEventLog&) = delete;
  SyslogEventLog& operator=(const SyslogEventLog&) = delete;
  void Write(EventType type, const std::string& text, int category, int id) override;

 private:
  std::string fIdent;  // openlog keeps the pointer
};

// Keeps every message in memory, in order (tests).
class MemoryEventLog final : public EventLog {
 public:
  void Write(EventType type, const std::string& text, int category, int id) override;
  std::vector<EventRecord> Records() const;
  std::vector<std::string> Texts() const;
  // Number of messages with exactly this text.
  size_t Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear();

 private:
  mutable std::mutex fLock;
  std::vector<EventRecord> fRecords;
};

// One line per message: "yyyy-mm-dd hh:nn:ss <name>[pid] <Type> <category>/<id>: <text>",
// local time, appended to a file (kept open) or written to stderr.
class TextEventLog final : public EventLog {
 public:
  // Appends to path; Ok() is false when the file cannot be opened.
  TextEventLog(std::string name, const std::string& path);
  // Writes to stderr.
  explicit TextEventLog(std::string name);
  ~TextEventLog() override;
  TextEventLog(const TextEventLog&) = delete;
  TextEventLog& operator=(const TextEventLog&) = delete;
  bool Ok() const { return fFile != nullptr; }
  void Write(EventType type, const std::string& text, int category, int id) override;

  // The line written for a message, without the line end.
  static std::string FormatLine(const std::string& name, EventType type, const std::string& text, int category,
                                int id);

 private:
  std::string fName;
  std::mutex fLock;
  FILE* fFile = nullptr;
  bool fOwnsFile = false;
};

// Writes every message to each of its sinks.
class TeeEventLog final : public EventLog {
 public:
  void Add(std::shared_ptr<EventLog> sink);
  size_t Size() const { return fSinks.size(); }
  void Write(EventType type, const std::string& text, int category, int id) override;

 private:
  std::vector<std::shared_ptr<EventLog>> fSinks;  // fixed once messages flow
};

// The log a service uses by default: syslog, plus stderr when stderr is a
// terminal, plus the file named by $TAPEWARDEN_EVENT_LOG_FILE when set.
std::shared_ptr<EventLog> MakeDefaultEventLog(const std::string& serviceName);

}  // namespace tw
