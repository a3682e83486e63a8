// Reelhouse: the classic player of a logger's channels.
#include <QApplication>

#include "reelhouse/app/AudioLoggerMain.h"
#include "client/util/GfsCsvDebugLog.h"
#include "core/BrokenPipes.h"

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  QApplication app(argc, argv);
  QApplication::setApplicationName(tw::kReelhouseTitle);
  tw::TGfsDebugLoggerScope debugLog;
  int code = 0;
  {
    // The inner scope destroys the window while app and debugLog still exist, because widgets must
    // not outlive the QApplication; code is declared outside it to carry the exit status past that
    // destruction.
    tw::TAudioLoggerMain main;
    QObject::connect(&main, &tw::TAudioLoggerMain::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
    main.show();
    code = QApplication::exec();
  }
  return code;
}
