// Dialwright: the configuration program of the logger service.
#include <QApplication>
#include <QStyleFactory>

#include "dialwright/app/CfgAudioLogDlg.h"
#include "core/BrokenPipes.h"

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QUV Sentrova Setup"));
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  // Qt needs the application object before any widget exists; declared after it, the window is
  // also destroyed first, while the application still lives.
  tw::TCfgAudioLogDlg form;
  form.show();
  return QApplication::exec();
}
