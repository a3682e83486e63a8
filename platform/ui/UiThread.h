#pragma once
// Calls from worker threads onto the user-interface thread.
#include <functional>

class QObject;

namespace tw {

// A function that any thread may call to run a call later on the thread of
// `context` (the user-interface thread for a window). Once the context is
// destroyed the calls are dropped. An exception a call raises ends in the
// call: it never leaves the event loop's slot.
std::function<void(std::function<void()>)> QtPoster(QObject* context);

}  // namespace tw
