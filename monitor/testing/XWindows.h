#pragma once
// A client of an X display for program tests: finds a program's top-level
// window by its title, reads its size and closes it as a window manager
// does (WM_DELETE_WINDOW). Kept apart because Xlib's macros clash with
// GoogleTest and Qt.
#include <memory>
#include <string>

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
  // Looks for it until it appears; 0 once ms have passed.
  unsigned long WaitForWindow(const std::string& title, int ms);
  // Its size; false when it cannot be read.
  bool WindowSize(unsigned long window, int& width, int& height);
  // Asks the window to close.
  void CloseWindow(unsigned long window);

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};

}  // namespace tw::testing
