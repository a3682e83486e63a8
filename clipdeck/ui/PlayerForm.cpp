/*
 * Turns Qt's show, activation and key events into the virtual hooks that derived windows override.
 * A flag carries the outcome of a back key press over to its release.
 */
#include "clipdeck/ui/PlayerForm.h"

#include <QKeyEvent>
#include <QTimer>

namespace tw {

TPlayerForm::TPlayerForm(QWidget* parent) : QWidget(parent, Qt::Window) {}

bool TPlayerForm::IsBackKey(const QKeyEvent* event) {
  return event->key() == Qt::Key_Back || (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier);
}

void TPlayerForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Waits until control returns to the event loop, so a window activated by then is not activated
  // twice. The timer is bound to this and dies with the window.
  QTimer::singleShot(0, this, [this] {
    if (isVisible() && !isActiveWindow()) FormActivate();
  });
}

void TPlayerForm::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    if (isActiveWindow())
      FormActivate();
    else
      FormDeactivate();
  }
  QWidget::changeEvent(event);
}

void TPlayerForm::keyPressEvent(QKeyEvent* event) {
  // Any new press forgets a release still awaited from an earlier back key.
  fIgnoreNextHardwareBackKey = false;
  if (!IsBackKey(event)) {
    OtherKeyPressed(event);
    QWidget::keyPressEvent(event);
    return;
  }
  if (HardwareBackKey()) {
    fIgnoreNextHardwareBackKey = true;
    event->accept();
    return;
  }
  event->ignore();
  close();
}

void TPlayerForm::keyReleaseEvent(QKeyEvent* event) {
  if (IsBackKey(event) && fIgnoreNextHardwareBackKey) {
    fIgnoreNextHardwareBackKey = false;
    event->accept();
    return;
  }
  QWidget::keyReleaseEvent(event);
}

}  // namespace tw
