/*
 * Turns a byte count into text by testing the largest unit first and dividing by the first power
 * of 1024 that the count exceeds.
 */
#include "client/logger/SizeText.h"

#include "core/Numbers.h"

namespace tw {

std::string BytesToSizeText(int64_t bytes) {
  constexpr int64_t kKb = 1024, kMb = kKb << 10, kGb = kMb << 10, kTb = kGb << 10;
  const double v = static_cast<double>(bytes);
  if (bytes > kTb) return FormatNumber(v / static_cast<double>(kTb), 2) + " Tb";
  if (bytes > kGb) return FormatNumber(v / static_cast<double>(kGb), 2) + " Gb";
  if (bytes > kMb) return FormatNumber(v / static_cast<double>(kMb), 2) + " Mb";
  if (bytes > kKb) return FormatNumber(v / static_cast<double>(kKb), 1) + " Kb";
  // Negative counts end here too, since they fail each comparison above.
  return FormatThousands(bytes) + " bytes";
}

}  // namespace tw
