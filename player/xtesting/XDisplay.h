#pragma once
// Programs on a real X display in tests: an Xvfb server of the test's own,
// a client of the display that finds a program's top-level window by its
// title, reads its size and closes it as a window manager does
// (WM_DELETE_WINDOW), and the environment of a program started there. Xlib
// stays inside the .cpp because its macros clash with GoogleTest and Qt.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/TempDir.h"

namespace tw::testing {

class TXDisplayClient {
 public:
  // Connects to the display (":1"); Connected() tells whether it worked.
  explicit TXDisplayClient(const std::string& display);
  ~TXDisplayClient();
  TXDisplayClient(const TXDisplayClient&) = delete;
  TXDisplayClient& operator=(const TXDisplayClient&) = delete;
  bool Connected() const;

  // A mapped window with exactly this title, 0 when none.
  unsigned long FindWindow(const std::string& title);
  // How many mapped windows have exactly this title.
  int CountWindows(const std::string& title);
  // FindWindow, tried until the window is there or ms have passed.
  unsigned long WaitForWindow(const std::string& title, int ms);
  // Its size; false when it cannot be read.
  bool WindowSize(unsigned long window, int& width, int& height);
  // Asks the window to close.
  void CloseWindow(unsigned long window);

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};

// An X server (Xvfb) on a free display with one screen of the given size,
// stopped with the object. Display() is empty when it could not start.
class TXvfb {
 public:
  explicit TXvfb(const std::string& screen = "1280x800x24");
  ~TXvfb();
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  const std::string& Display() const { return fDisplay; }

 private:
  pid_t fPid = -1;
  std::string fDisplay;
};

// A client connected to the display, tried for up to ms (the server may
// still be starting); check Connected().
std::unique_ptr<TXDisplayClient> ConnectXDisplay(const std::string& display, int ms = 10000);

// The environment of a program on the display: this process's environment
// without DISPLAY, QT_QPA_PLATFORM, TAPEWARDEN_*, LSAN_OPTIONS and the names
// that `extra` sets, then DISPLAY, the xcb platform, `extra`, and a leak
// checker's suppression (in home) of the session bus library that Qt's X
// platform loads and keeps to the end.
std::vector<std::string> XProgramEnvironment(const std::string& display, const TempDir& home,
                                             const std::vector<std::string>& extra);

}  // namespace tw::testing
