#include "platform/ui/UiThread.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <exception>

namespace tw {

std::function<void(std::function<void()>)> QtPoster(QObject* context) {
  QPointer<QObject> target(context);
  return [target](std::function<void()> call) {
    // A queued call to a destroyed context is dropped by Qt itself.
    QObject* object = target.data();
    if (!object) return;
    QMetaObject::invokeMethod(
        object,
        [call = std::move(call)] {
          try {
            call();
          } catch (const std::exception&) {
          } catch (...) {
            // Swallowed, as the std::exception above: nothing may unwind into
            // Qt's event loop, and no poster takes an outcome back. A posted
            // call reports its own failures.
          }
        },
        Qt::QueuedConnection);
  };
}

}  // namespace tw
