/*
 * Starts a private Xvfb server, builds the environment of a program to run on it, and watches that
 * program's windows over a separate Xlib connection. The display name read back from the server is
 * what both the environment and the client take. A window id found by title is then handed to the
 * size, focus and close calls. The waits poll against a steady-clock deadline and look before they
 * test it, so even a wait of 0 ms makes one attempt. Without a connection the look-ups answer 0 or
 * false and no request is sent.
 */
#include "platform/ui/testing/XWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <vector>
#include <thread>

extern char** environ;

namespace tw::testing {

TXvfb::TXvfb(const std::string& screen) {
  int fds[2];
  // On failure fPid stays -1 and the display name empty, so the destructor has nothing to stop.
  if (::pipe(fds) != 0) return;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Only the read end is close-on-exec. The write end stays open in the server under the same
  // number, which is passed as text: descriptor 4 becomes "-displayfd 4".
  const std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                      "-nolisten", "tcp", "-noreset"};
  // The pointers borrow from args, which must outlive the spawn call; the null entry ends the
  // list.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (::posix_spawn(&fPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) fPid = -1;
  ::close(fds[1]);
  // Our copy of the write end is closed by now, so a server that exits early gives end of file
  // instead of blocking the read. The answer "7" and a newline becomes ":7".
  std::string number;
  char c;
  while (fPid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) fDisplay = ":" + number;
}

TXvfb::~TXvfb() {
  if (fPid <= 0) return;
  ::kill(fPid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // WNOHANG returns 0 while the server still runs, and its pid once it has ended and been reaped.
  // After 10 s it is killed, and the blocking wait reaps it.
  while (::waitpid(fPid, nullptr, WNOHANG) != fPid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> XProgramEnvironment(const std::string& display, const std::string& home,
                                             const std::vector<std::string>& extra) {
  // The '=' is kept, so "DISPLAY=:1" gives "DISPLAY=" and a longer name with the same beginning
  // does not match.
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
  env.push_back("TAPEWARDEN_HOME=" + home);
  for (const std::string& x : extra) {
    if (nameOf(x) == "TAPEWARDEN_HOME=") env.erase(env.end() - 1);
    env.push_back(x);
  }
  const std::string suppressions = home + "/lsan.supp";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is handed out. The folder home must exist already, as the stream does not create it.
  std::ofstream(suppressions) << "leak:libdbus-1.so\n";
  env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
  return env;
}

struct TXDisplayClient::Impl {
  Display* D = nullptr;
};

namespace {

// The mapped windows below w with exactly this title, in tree order, up to
// limit of them.
void Collect(Display* d, Window w, const std::string& title, std::vector<Window>& found, size_t limit) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    // IsViewable also needs every ancestor to be mapped, so a mapped window inside a hidden parent
    // is not counted.
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) found.push_back(w);
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    // The window itself was added before its children, and the limit is tested before each child:
    // with limit 1 the walk stops at the first match.
    for (unsigned int i = 0; i < n && found.size() < limit; ++i) Collect(d, children[i], title, found, limit);
    if (children) XFree(children);
  }
}

}  // namespace

namespace {

// A window that goes away while it is looked at (a dialog closing while the
// tree is walked) is an error reply, which Xlib's own handler answers by
// ending the process; here it only makes the look-up fail.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

TXDisplayClient::TXDisplayClient(const std::string& display) : fImpl(std::make_unique<Impl>()) {
  // The handler belongs to the whole process, not to this connection, and stays in place after the
  // client is destroyed.
  XSetErrorHandler(IgnoreXErrors);
  fImpl->D = XOpenDisplay(display.c_str());
}

TXDisplayClient::~TXDisplayClient() {
  if (fImpl->D) XCloseDisplay(fImpl->D);
}

bool TXDisplayClient::Connected() const { return fImpl->D != nullptr; }

std::unique_ptr<TXDisplayClient> TXDisplayClient::Connect(const std::string& display, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // A failed client never connects later, so each attempt makes a new one. The last is returned
    // even when unconnected: the result is not null, but Connected() must be checked.
    auto client = std::make_unique<TXDisplayClient>(display);
    if (client->Connected() || std::chrono::steady_clock::now() > deadline) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

unsigned long TXDisplayClient::FindWindow(const std::string& title) {
  if (!fImpl->D) return 0;
  XSync(fImpl->D, False);
  std::vector<Window> found;
  Collect(fImpl->D, DefaultRootWindow(fImpl->D), title, found, 1);
  return found.empty() ? 0 : found.front();
}

int TXDisplayClient::CountWindows(const std::string& title) {
  if (!fImpl->D) return 0;
  XSync(fImpl->D, False);
  std::vector<Window> found;
  Collect(fImpl->D, DefaultRootWindow(fImpl->D), title, found, SIZE_MAX);
  return static_cast<int>(found.size());
}

unsigned long TXDisplayClient::WaitForWindow(const std::string& title, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (unsigned long w = FindWindow(title)) return w;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TXDisplayClient::WindowSize(unsigned long window, int& width, int& height) {
  XWindowAttributes a;
  // On failure width and height keep the caller's values.
  if (!fImpl->D || !XGetWindowAttributes(fImpl->D, window, &a)) return false;
  width = a.width;
  height = a.height;
  return true;
}

bool TXDisplayClient::WindowFits(unsigned long window, int minWidth, int minHeight, int maxWidth, int maxHeight,
                                 std::string& why) {
  int width = 0, height = 0;
  if (!WindowSize(window, width, height)) {
    why = "the window's size cannot be read";
    return false;
  }
  // Written before the comparison, so why also holds the size when the window fits.
  why = "the window is " + std::to_string(width) + " x " + std::to_string(height);
  return width >= minWidth && width <= maxWidth && height >= minHeight && height <= maxHeight;
}

bool TXDisplayClient::WaitForInputFocus(unsigned long window, int ms) {
  if (!fImpl->D) return false;
  // Focus often rests on a child widget's window, so the walk goes up from it: child, parent, then
  // the window itself gives true. Reaching the root first gives false, as do None and PointerRoot,
  // which are no real windows.
  auto inside = [&](Window w) {
    // w, or one of its ancestors, is the window.
    while (w != None && w != PointerRoot) {
      if (w == window) return true;
      Window root, parent, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(fImpl->D, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (w == root) return false;
      w = parent;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    Window focus = None;
    int revert = 0;
    XSync(fImpl->D, False);
    XGetInputFocus(fImpl->D, &focus, &revert);
    if (inside(focus)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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
  // With an empty event mask the server sends the message to the client that created the window.
  XSendEvent(fImpl->D, window, False, NoEventMask, &ev);
  // The request would otherwise stay in Xlib's buffer. Nothing here waits for the window to close.
  XFlush(fImpl->D);
}

}  // namespace tw::testing
