// Watchpost: the status monitor of a logger.
#include <QApplication>

#include "monitor/app/MonitorForm.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QUV Sentrova Monitor"));
  tw::TForm1 form;
  // Queued, so quit runs from the event loop, after the code that emitted Closed has returned.
  QObject::connect(&form, &tw::TForm1::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
  form.show();
  return QApplication::exec();
}
