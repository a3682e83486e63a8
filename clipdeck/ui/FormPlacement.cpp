/*
 * Places one window relative to another before showing it. The centring rule is solved for one
 * axis at a time, with left and width, then with top and height.
 */
#include "clipdeck/ui/FormPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace tw {

namespace {

int CenteredAxis(int mainStart, int mainLength, int formLength, int screenLength) {
  int pos = mainStart + (mainLength - formLength) / 2;
  // The far edge is fitted first and 0 last, so a form longer than the screen starts at 0. With
  // main start 600, main length 400, form 300 and screen 800, 650 becomes 500.
  if (pos + formLength > screenLength) pos = screenLength - formLength;
  if (pos < 0) pos = 0;
  return pos;
}

}  // namespace

QPoint CenteredFormPos(const QRect& mainFrame, QSize formSize, QSize screenSize) {
  return {CenteredAxis(mainFrame.left(), mainFrame.width(), formSize.width(), screenSize.width()),
          CenteredAxis(mainFrame.top(), mainFrame.height(), formSize.height(), screenSize.height())};
}

void ShowFormCentered(QWidget* main, QWidget& form) {
  if (main) {
    QScreen* screen = main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    const QSize screenSize = screen ? screen->size() : QSize(1280, 800);
    form.move(CenteredFormPos(main->frameGeometry(), form.frameGeometry().size(), screenSize));
  }
  form.show();
  form.raise();
  form.activateWindow();
}

void ShowPopupBelow(QWidget& popup, QWidget& button) {
  // The size must be settled first, because the right alignment below subtracts the pop-up's
  // width.
  popup.adjustSize();
  const QPoint below = button.mapToGlobal(QPoint(button.width(), button.height()));
  popup.move(below.x() - popup.width(), below.y());
  popup.show();
}

}  // namespace tw
