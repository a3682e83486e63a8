/*
 * Translates Qt gesture objects into plain phases, distances and points without keeping any state
 * between calls.
 */
#include "clipdeck/ui/Gestures.h"

#include <QPanGesture>
#include <QPinchGesture>
#include <QWidget>
#include <cmath>

namespace tw {

TGesturePhase GesturePhaseOf(Qt::GestureState state) {
  switch (state) {
    case Qt::GestureStarted:
      return TGesturePhase::Begin;
    case Qt::GestureUpdated:
      return TGesturePhase::Move;
    default:
      return TGesturePhase::End;
  }
}

int PinchDistance(const QPinchGesture& pinch) {
  // Rounded to the nearest whole unit: a total scale of 1.5 gives 300.
  return static_cast<int>(std::lround(kPinchBaseDistance * pinch.totalScaleFactor()));
}

QPointF PanLocation(const QPanGesture& pan, const QWidget& widget) {
  // Without a hot spot the start is (0, 0), so the result is just the offset.
  const QPointF start = pan.hasHotSpot() ? widget.mapFromGlobal(pan.hotSpot()) : QPointF();
  return start + pan.offset();
}

}  // namespace tw
