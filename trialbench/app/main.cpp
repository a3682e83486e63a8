// Trialbench: sets the logging system up on one computer.
#include <QApplication>
#include <QStyleFactory>

#include "client/fileshare/GfsGlobals.h"
#include "trialbench/app/DemoLauncherForm.h"
#include "trialbench/app/LauncherLog.h"
#include "platform/service/Elevation.h"
#include "core/BrokenPipes.h"

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QUV Sentrova Demo Setup"));
  QStyle* style = QStyleFactory::create(QStringLiteral("Ruby Graphite"));
  if (!style) style = QStyleFactory::create(QStringLiteral("Fusion"));
  if (style) QApplication::setStyle(style);
  tw::SetGfsGlobalsProfile(tw::TGfsProfile::SetupTool);
  // An elevated restart tells the instance that started it that it is up.
  tw::ReportElevatedStart(tw::ProcessEnvironment());
  qunsetenv(tw::kElevationNotifyVar);
  tw::TLauncherDebugLog log;
  int code = 0;
  {
    tw::TDemoLauncherForm form;
    form.show();
    code = QApplication::exec();
  }
  return code;
}
