#pragma once
// The UI-thread seam of the Qt programs: calls posted from any thread run on
// the thread of a context object (the application's by default) through
// Qt's event loop, in order. A call posted after the context object is gone
// is dropped.
#include <QObject>
#include <QPointer>

#include "shared/util/UiInvoker.h"

namespace tw {

class TQtUiInvoker final : public TUiInvoker {
 public:
  // context: an object of the UI thread; nullptr: the application object.
  explicit TQtUiInvoker(QObject* context = nullptr);
  void Post(std::function<void()> call) override;

 private:
  QPointer<QObject> fContext;
};

}  // namespace tw
