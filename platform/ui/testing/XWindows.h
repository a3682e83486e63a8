#pragma once
// Program tests on a real X display: an X server of its own (Xvfb), the
// environment of a GUI program started on it, and a client of the display
// that finds a program's top-level window by its title, reads its size and
// closes it as a window manager does (WM_DELETE_WINDOW). Kept apart because
// Xlib's macros clash with GoogleTest and Qt.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tw::testing {

// An Xvfb server on a free display, with one screen of the given size
// ("1280x800x24"); stopped by the destructor. Display() is empty when it
// could not be started.
class TXvfb {
 public:
  explicit TXvfb(const std::string& screen = "1280x800x24");
  ~TXvfb();
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  // ":<number>"
  const std::string& Display() const { return fDisplay; }

 private:
  pid_t fPid = -1;
  std::string fDisplay;
};

// This process's environment for a Qt program on display with its data in
// home: DISPLAY, QT_QPA_PLATFORM=xcb and TAPEWARDEN_HOME replaced, no other
// TAPEWARDEN_ variable, then the variables of extra (each replacing one of
// the same name), and under the leak checker a suppression of the session
// bus library that Qt's X platform loads (it keeps a buffer to the end;
// nothing of ours is excused), written into home.
std::vector<std::string> XProgramEnvironment(const std::string& display, const std::string& home,
                                             const std::vector<std::string>& extra = {});

class TXDisplayClient {
 public:
  // Connects to the display (":1"); Connected() tells whether it worked.
  explicit TXDisplayClient(const std::string& display);
  ~TXDisplayClient();
  TXDisplayClient(const TXDisplayClient&) = delete;
  TXDisplayClient& operator=(const TXDisplayClient&) = delete;
  bool Connected() const;
  // Tries to connect for up to ms (a display that has just been started).
  static std::unique_ptr<TXDisplayClient> Connect(const std::string& display, int ms = 10000);

  // A mapped window with exactly this title, 0 when none.
  unsigned long FindWindow(const std::string& title);
  // How many mapped windows have exactly this title.
  int CountWindows(const std::string& title);
  // Looks for the window for up to ms; 0 when it did not come.
  unsigned long WaitForWindow(const std::string& title, int ms);
  // Its size; false when it cannot be read.
  bool WindowSize(unsigned long window, int& width, int& height);
  // Whether its size lies within min..max both ways (a screen it must fit);
  // otherwise why names the size found.
  bool WindowFits(unsigned long window, int minWidth, int minHeight, int maxWidth, int maxHeight, std::string& why);
  // Whether the keyboard input goes to the window (or a window inside it),
  // waiting up to ms for it.
  bool WaitForInputFocus(unsigned long window, int ms);
  // Asks the window to close.
  void CloseWindow(unsigned long window);

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};

}  // namespace tw::testing
