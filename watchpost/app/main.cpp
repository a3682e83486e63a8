// Watchpost: the status monitor of a logger.
#include <QApplication>

#include "client/util/GfsCsvDebugLog.h"
#include "watchpost/app/MonitorForm.h"
#include "core/BrokenPipes.h"

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QUV Sentrova Monitor"));
  // The process-wide debug log; nothing in the monitor writes to it.
  tw::TGfsDebugLoggerScope debugLog;
  int code = 0;
  {
    tw::TForm1 form;
    QObject::connect(&form, &tw::TForm1::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
    form.show();
    code = QApplication::exec();
  }
  return code;
}
