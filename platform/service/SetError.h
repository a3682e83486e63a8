#pragma once
// The reason of a failure, for the callers that asked for it.
#include <string>

namespace tw {

inline void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace tw
