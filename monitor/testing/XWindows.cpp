/*
 * Wraps an Xlib connection for tests that find windows by title, measure them and ask them to
 * close. If the display cannot be opened, searches give 0, WindowSize gives false and CloseWindow
 * does nothing.
 */
#include "monitor/testing/XWindows.h"

#include <chrono>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tw::testing {

struct TXDisplayClient::Impl {
  Display* D = nullptr;
};

namespace {

// Searches depth first, the window itself before its children. A matching title on a window that
// is not viewable does not end the search.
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

}  // namespace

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

unsigned long TXDisplayClient::WaitForWindow(const std::string& title, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (unsigned long w = FindWindow(title)) return w;
    // Checked after a search, so even a wait of 0 ms looks once.
    if (std::chrono::steady_clock::now() > deadline) return 0;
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
  // A WM_DELETE_WINDOW message asks the program to close the window itself, as a window manager
  // does, so its own close handling runs.
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(fImpl->D, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(fImpl->D, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(fImpl->D, window, False, NoEventMask, &ev);
  // No reply is awaited, so without the flush the event could stay in Xlib's output buffer.
  XFlush(fImpl->D);
}

}  // namespace tw::testing
