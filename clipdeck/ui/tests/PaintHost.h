#pragma once
// A plain widget whose paint event runs a painter under test, so that the
// painters are shown on a real widget and saved as screenshots.
#include <functional>
#include <utility>

#include "clipdeck/ui/PaintBox.h"

namespace tw {

class TPaintHost : public TPaintBox {
 public:
  TPaintHost(int width, int height, std::function<void(QPainter&)> paint) {
    resize(width, height);
    setAttribute(Qt::WA_OpaquePaintEvent);
    Background = Qt::black;
    OnPaint = std::move(paint);
  }
};

}  // namespace tw
