// Clipdeck: the touch player of a logger's archive.
#include <QApplication>

#include "clipdeck/app/ClipdeckProgram.h"
#include "clipdeck/app/MainForm.h"
#include "core/BrokenPipes.h"

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QUV Sentrova"));
  tw::TClipdeckProgram program;
  // The program ends when its main window closes, whatever else is open.
  QObject::connect(&program.MainForm(), &tw::TMainForm::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
  QObject::connect(&app, &QApplication::aboutToQuit, [&program] { program.SaveState(); });
  program.MainForm().show();
  return QApplication::exec();
}
