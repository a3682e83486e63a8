#pragma once
// A write to a socket or pipe whose reader has gone raises SIGPIPE, which
// ends the process by default: a listener who closes a download would stop
// the logger. Every program calls IgnoreBrokenPipes first thing in main; such
// a write then fails with EPIPE and the writer ends that connection.
namespace tw {

// Installs a handler that does nothing for SIGPIPE (with SA_RESTART), once
// per process. A handler rather than SIG_IGN: an ignored signal would stay
// ignored in every program this one starts, while a handler is reset to the
// default by exec. Safe to call more than once and from any thread.
void IgnoreBrokenPipes();

}  // namespace tw
