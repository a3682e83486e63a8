#pragma once
// A plain widget whose paint event runs a painter under test, so that the
// painters are shown on a real widget and saved as screenshots.
#include <QPainter>
#include <QWidget>
#include <functional>
#include <utility>

namespace tw {

class TPaintHost : public QWidget {
 public:
  TPaintHost(int width, int height, std::function<void(QPainter&)> paint) : fPaint(std::move(paint)) {
    resize(width, height);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    fPaint(painter);
  }

 private:
  std::function<void(QPainter&)> fPaint;
};

}  // namespace tw
