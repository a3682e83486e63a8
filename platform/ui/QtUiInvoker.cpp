/*
 * Hands calls over to the context object's thread through Qt's event queue.
 */
#include "platform/ui/QtUiInvoker.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tw {

TQtUiInvoker::TQtUiInvoker(QObject* context) : fContext(context ? context : QCoreApplication::instance()) {}

void TQtUiInvoker::Post(std::function<void()> call) {
  QObject* context = fContext.data();
  if (!context) return;
  // Queued even from the context's own thread, so the call does not run inside Post.
  QMetaObject::invokeMethod(context, [call = std::move(call)] { RunUiCall(call); }, Qt::QueuedConnection);
}

}  // namespace tw
