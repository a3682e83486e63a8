/*
 * Gives form tests an application object, a bounded wait on the event loop and pictures of
 * widgets. EnsureTestApplication goes first, since widgets and pixmaps need the application.
 */
#include "platform/ui/UiTesting.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>
#include <chrono>
#include <thread>

namespace tw {

QApplication* EnsureTestApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  // Must be set before the application is built, which picks its platform then.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv, so they have to live as long as it does.
  static int argc = 1;
  static char name[] = "tw_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

bool PumpUntil(const std::function<bool()>& pred, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    // Tested after pred, so a condition that already holds succeeds even with ms at 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string SaveScreenshot(QWidget& widget, const std::string& name, const std::string& dir) {
  if (!QDir().mkpath(QString::fromStdString(dir))) return {};
  // A widget not yet shown may lack its final style and font, which polishing applies before the
  // grab.
  if (!widget.isVisible()) widget.ensurePolished();
  QPixmap pixmap = widget.grab();
  QString path = QDir(QString::fromStdString(dir)).filePath(QString::fromStdString(name) + ".png");
  if (pixmap.isNull() || !pixmap.save(path, "PNG")) return {};
  return path.toStdString();
}

}  // namespace tw

// Fontconfig keeps its configuration until the process ends; the leak
// checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
