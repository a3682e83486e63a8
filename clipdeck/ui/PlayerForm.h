#pragma once
// What every window of the player shares: activation and deactivation as
// events of their own (a window shown without becoming active, as under no
// window manager, is brought up to date all the same), and the hardware back
// key (Qt::Key_Back, or Alt+Left). A back key the window does not take is
// the platform's: it closes the window. The key's release follows its press:
// a press taken swallows its release too.
#include <QWidget>

class QKeyEvent;

namespace tw {

class TPlayerForm : public QWidget {
  Q_OBJECT

 public:
  explicit TPlayerForm(QWidget* parent = nullptr);

  virtual void FormActivate() {}
  virtual void FormDeactivate() {}
  // The back key; true when the window took it.
  virtual bool HardwareBackKey() { return false; }

  static bool IsBackKey(const QKeyEvent* event);

 protected:
  // Any other key, before the usual handling.
  virtual void OtherKeyPressed(QKeyEvent*) {}

  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  bool fIgnoreNextHardwareBackKey = false;
};

}  // namespace tw
