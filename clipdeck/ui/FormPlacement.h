#pragma once
// Placing one of the player's windows over its main window.
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace tw {

// Where a form of this size goes, centred over the main window's frame:
// top = main top + (main height - form height) / 2 (integer division), moved
// up to screen height - form height when it would reach below the screen,
// and 0 when negative; left likewise with widths.
QPoint CenteredFormPos(const QRect& mainFrame, QSize formSize, QSize screenSize);

// Moves form to CenteredFormPos over main (on main's screen) and shows it
// without waiting; without a main window the form is only shown.
void ShowFormCentered(QWidget* main, QWidget& form);

// Shows a pop-up below its button, right-aligned with it.
void ShowPopupBelow(QWidget& popup, QWidget& button);

}  // namespace tw
