#pragma once
// A widget painted by whoever owns it: its paint event fills the background
// (when one is set) and runs OnPaint on a painter over the whole widget.
#include <QColor>
#include <QPainter>
#include <QWidget>
#include <functional>

namespace tw {

class TPaintBox : public QWidget {
 public:
  explicit TPaintBox(QWidget* parent = nullptr) : QWidget(parent) {}
  std::function<void(QPainter&)> OnPaint;
  QColor Background;  // not valid: nothing is filled

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (Background.isValid()) painter.fillRect(rect(), Background);
    if (OnPaint) OnPaint(painter);
  }
};

}  // namespace tw
