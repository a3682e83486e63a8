#pragma once
// A byte count as the player's windows show it.
#include <cstdint>
#include <string>

namespace tw {

// Above 2^40 bytes "<n> Tb", above 2^30 "<n> Gb", above 2^20 "<n> Mb" (two
// decimals), above 1024 "<n> Kb" (one decimal), else "<n> bytes"; "," groups
// thousands and "." separates decimals ("1,024 bytes", "1.5 Kb", "1,024.00 Mb").
std::string BytesToSizeText(int64_t bytes);

}  // namespace tw
