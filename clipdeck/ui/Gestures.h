#pragma once
// Qt's gesture events in the terms the player's windows handle them: a
// phase (begin, move, end), a location in the widget's coordinates for a
// pan, and a distance between the fingers for a pinch. The windows' gesture
// handlers take these, so tests drive them without a touch device.
#include <QPointF>
#include <Qt>

class QPanGesture;
class QPinchGesture;
class QWidget;

namespace tw {

enum class TGesturePhase { Begin, Move, End };

// Started is the begin, updated a move, finished and cancelled the end.
TGesturePhase GesturePhaseOf(Qt::GestureState state);

// The distance between the fingers that a pinch of scale 1 stands for.
inline constexpr double kPinchBaseDistance = 200.0;
// The pinch's distance: the base distance times its total scale.
int PinchDistance(const QPinchGesture& pinch);

// Where the finger of a pan is now, in the coordinates of widget: its start
// (the hot spot) plus the offset so far.
QPointF PanLocation(const QPanGesture& pan, const QWidget& widget);

}  // namespace tw
