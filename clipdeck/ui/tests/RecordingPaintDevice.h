/*
 * Captures what a painter draws as values, so that a test can check coordinates instead of pixels.
 * A QPainter opened on the device reaches the engine through paintEngine(); the engine stores each
 * line with the pen last reported to updateState, and the test then reads the vectors through
 * Engine(). Pixmaps, polygons and rectangles are only counted. Neither begin nor end clears
 * anything, so a second painter on the same device adds to the first one's record.
 */
#pragma once
// A paint device that records what a painter draws: lines with their pen,
// paths, and texts with their position, unclipped. It shows geometry that
// lies beyond the visible area and is free of the pixels of other drawing.
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPen>
#include <QString>
#include <QTextItem>
#include <vector>

namespace tw {

struct TRecordedLine {
  QLineF Line;
  QPen Pen;
};

struct TRecordedText {
  QPointF Position;  // start of the baseline
  QString Text;
  QFont Font;
};

class TRecordingPaintEngine : public QPaintEngine {
 public:
  TRecordingPaintEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  Type type() const override { return QPaintEngine::User; }
  void updateState(const QPaintEngineState& state) override {
    // The pen is taken over only when the state marks it as changed; after other updates the last
    // pen stays in force.
    if (state.state() & QPaintEngine::DirtyPen) fPen = state.pen();
  }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { ++fOtherCommands; }
  void drawLines(const QLineF* lines, int count) override {
    for (int i = 0; i < count; ++i) Lines.push_back({lines[i], fPen});
  }
  void drawPath(const QPainterPath& path) override { Paths.push_back(path); }
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    Texts.push_back({p, item.text(), item.font()});
  }
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override { ++fOtherCommands; }
  void drawRects(const QRectF*, int) override { ++fOtherCommands; }

  size_t CommandCount() const { return Lines.size() + Paths.size() + Texts.size() + fOtherCommands; }

  std::vector<TRecordedLine> Lines;
  std::vector<QPainterPath> Paths;
  std::vector<TRecordedText> Texts;

 private:
  QPen fPen;
  size_t fOtherCommands = 0;
};

class TRecordingPaintDevice : public QPaintDevice {
 public:
  TRecordingPaintDevice(int width, int height) : fWidth(width), fHeight(height) {}
  ~TRecordingPaintDevice() override = default;
  QPaintEngine* paintEngine() const override { return &fEngine; }
  TRecordingPaintEngine& Engine() { return fEngine; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return fWidth;
      case PdmHeight: return fHeight;
      // Millimetres at 96 dpi in whole numbers: 960 pixels give 254, 400 give 105.
      case PdmWidthMM: return fWidth * 254 / 960;
      case PdmHeightMM: return fHeight * 254 / 960;
      case PdmNumColors: return 0;
      case PdmDepth: return 32;
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      // Qt expects this ratio as fixed point, so 1.0 is the scale factor itself.
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  int fWidth, fHeight;
  // Mutable because paintEngine() is const but must hand out a writable engine.
  mutable TRecordingPaintEngine fEngine;
};

}  // namespace tw
