#include "service/engine/LoggerGroup.h"

namespace tw {

std::unique_ptr<TLoggerGroup> MakeLoggerModuleGroup(int) { return nullptr; }

}  // namespace tw
