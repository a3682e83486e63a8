#pragma once
// Numbers as text: one general float format for every program, and reading
// with "." or "," as decimal separator.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

// 15 significant digits, "." separator, "E" exponent without "+" or leading
// zeros (1.32202362434538E17, 1E-5); integers print without a fraction.
std::string FormatFloat(double v);
// Fixed decimals with "." (FormatFixed(1.5, 2) = "1.50").
std::string FormatFixed(double v, int decimals);
// Thousands separated with "," (1234567 -> "1,234,567").
std::string FormatThousands(int64_t v);
// A number with "," thousands and a fixed count of decimals after ".",
// halves rounded away from zero (FormatNumber(1234.5, 0) = "1,235",
// FormatNumber(1024, 2) = "1,024.00").
std::string FormatNumber(double v, int decimals);

// Whole text must be a number (surrounding blanks are not allowed); "." or "," as separator.
std::optional<double> ParseFloat(std::string_view s);
std::optional<int64_t> ParseInt64(std::string_view s);  // decimal, optional sign, or $hex / 0x hex
std::optional<int32_t> ParseInt32(std::string_view s);
// The items of a list separated by ",", each split into its fields at ":"
// ("1:2,3:4:5" gives {1, 2} and {3, 4, 5}), in the list's order.
std::vector<std::vector<std::string_view>> ListItemFields(std::string_view text);
double StrToFloatDef(std::string_view s, double def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
int32_t StrToIntDef(std::string_view s, int32_t def);

// Rounds halves to even, as the platform's Round does.
int64_t RoundHalfEven(double v);

}  // namespace tw
