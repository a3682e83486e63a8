#pragma once
// The codes a device client's calls on its device end in, in the numbering
// that the recorder and the delayed player share (each names them again in
// its own table, with its texts), and the rows those tables are made of.
#include <cstddef>
#include <string>

namespace tw::audio {

constexpr int kClientOk = 0;
constexpr int kClientNoMemory = -6;         // a buffer cannot be prepared
constexpr int kClientAlreadyActive = -7;    // the client has a device open already
constexpr int kClientDeviceInUse = -8;      // another client holds the device
constexpr int kClientNotAvailable = -9;     // no such device, it cannot be reached, or it is closed
constexpr int kClientBadFormat = -10;       // the device refuses the format
constexpr int kClientFifoFull = -11;        // a FIFO of buffer references is full
constexpr int kClientFifoEmpty = -12;       // a FIFO of buffer references is empty
constexpr int kClientActivateFailed = -19;  // anything else the device refused as it opened
constexpr int kClientSyncOnly = -20;        // the player's: the device works synchronously only

// A row of a client's message table: a code and its text.
struct CodeText {
  int code;
  const char* text;
};

// The text of code in table; "" for a code the table does not hold.
template <size_t N>
std::string TextOfCode(const CodeText (&table)[N], int code) {
  for (const CodeText& row : table)
    if (row.code == code) return row.text;
  return {};
}

}  // namespace tw::audio
