/*
 * Lets a test start an X server, connect to it and look at or close a program's window there.
 * TXvfb starts the server and learns its display number through a pipe; that name goes to
 * ConnectXDisplay for a client and to XProgramEnvironment for the program's variables. Window
 * lookups walk the tree from the root window afresh at each call, so no window is remembered
 * between them.
 */
#include "player/xtesting/XDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service/testing/ProgramHarness.h"

extern char** environ;

namespace tw::testing {

struct TXDisplayClient::Impl {
  Display* D = nullptr;
};

namespace {

// Searches depth first, a window before its children, and stops at the first viewable match. A
// window with the right title that is not yet viewable does not end the search; its children are
// still tried.
Window Find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = Find(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

// Walks the tree as Find does but does not stop at a match, so windows below a counted one are
// visited too.
void Count(Display* d, Window w, const std::string& title, int& n) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) ++n;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) Count(d, children[i], title, n);
    if (children) XFree(children);
  }
}

}  // namespace

int TXDisplayClient::CountWindows(const std::string& title) {
  if (!fImpl->D) return 0;
  XSync(fImpl->D, False);
  int n = 0;
  Count(fImpl->D, DefaultRootWindow(fImpl->D), title, n);
  return n;
}

TXDisplayClient::TXDisplayClient(const std::string& display) : fImpl(std::make_unique<Impl>()) {
  fImpl->D = XOpenDisplay(display.c_str());
}

TXDisplayClient::~TXDisplayClient() {
  if (fImpl->D) XCloseDisplay(fImpl->D);
}

bool TXDisplayClient::Connected() const { return fImpl->D != nullptr; }

unsigned long TXDisplayClient::FindWindow(const std::string& title) {
  if (!fImpl->D) return 0;
  XSync(fImpl->D, False);
  return Find(fImpl->D, DefaultRootWindow(fImpl->D), title);
}

// Looks before it checks the clock, so even ms = 0 gives one search, and the last search may end a
// little after the deadline.
unsigned long TXDisplayClient::WaitForWindow(const std::string& title, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const unsigned long w = FindWindow(title);
    if (w || std::chrono::steady_clock::now() > until) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TXDisplayClient::WindowSize(unsigned long window, int& width, int& height) {
  XWindowAttributes a;
  if (!fImpl->D || !XGetWindowAttributes(fImpl->D, window, &a)) return false;
  width = a.width;
  height = a.height;
  return true;
}

void TXDisplayClient::CloseWindow(unsigned long window) {
  if (!fImpl->D) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(fImpl->D, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(fImpl->D, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // The empty event mask sends the message to the client that created the window. XFlush follows
  // because nothing later in this method would push it out of the buffer.
  XSendEvent(fImpl->D, window, False, NoEventMask, &ev);
  XFlush(fImpl->D);
}

TXvfb::TXvfb(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // The read end closes on exec, but the write end must stay open in Xvfb, which is told its
  // number after -displayfd.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  fPid = SpawnProgram({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                       "tcp", "-noreset"},
                      env);
  // This process must give up its own write end, or read() below would block for good if the
  // server died without writing. A reply of "1" and a newline becomes ":1".
  close(fds[1]);
  std::string number;
  char c;
  while (fPid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) fDisplay = ":" + number;
}

TXvfb::~TXvfb() { StopProgram(fPid, 10000); }

std::unique_ptr<TXDisplayClient> ConnectXDisplay(const std::string& display, int ms) {
  std::unique_ptr<TXDisplayClient> x;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // A client connects in its constructor alone, so each try needs a new one. The last one is
    // returned even when it is not connected, never null.
    x = std::make_unique<TXDisplayClient>(display);
    if (x->Connected() || std::chrono::steady_clock::now() > until) return x;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> XProgramEnvironment(const std::string& display, const TempDir& home,
                                             const std::vector<std::string>& extra) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool drop = v.rfind("DISPLAY=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("TAPEWARDEN_", 0) == 0 ||
                v.rfind("LSAN_OPTIONS=", 0) == 0;
    for (const std::string& x : extra) drop = drop || nameOf(x) == nameOf(v);
    if (!drop) env.push_back(v);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.insert(env.end(), extra.begin(), extra.end());
  // The variable carries just the path, so this file must still exist when the program starts.
  const std::string suppressions = home.File("lsan.supp");
  WriteFile(suppressions, "leak:libdbus-1.so\n");
  env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
  return env;
}

}  // namespace tw::testing
