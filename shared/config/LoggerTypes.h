#pragma once
// Enumerations shared by the options, the MP3 encoder and the relay-box driver.
// The configuration text stores their ordinals as decimal integers.
#include <cstdint>

namespace tw {

enum TPcmToLameBitRate : uint8_t {
  br_32, br_40, br_48, br_56, br_64, br_80, br_96, br_112, br_128, br_160, br_192, br_224, br_256, br_320
};
constexpr int kBitRateCount = 14;

enum TAudioLoggerIOBoxType : uint8_t {
  ibt_ORIGINAL, ibt_USB_SINGLE, ibt_USB_2_BOXES, ibt_USB_3_BOXES, ibt_USB_4_BOXES
};
constexpr int kIOBoxTypeCount = 5;

}  // namespace tw
