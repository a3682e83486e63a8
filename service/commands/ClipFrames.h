#pragma once
// Puts the byte positions of a clip range on MPEG frames, so that a reply
// begins with a frame header that a decoder can rebuild and ends with the
// last byte of a frame.
#include <string>

#include "service/commands/ClientCommands.h"

namespace tw {

// Bytes read around a cut to find its frames: before it (enough for the
// frames that hold a layer III bit reservoir of up to 511 bytes) and after it.
inline constexpr size_t kClipFrameScanBack = 8192;
inline constexpr size_t kClipFrameScanAhead = 4096;

// Moves the start of Range back to a frame header, by whole frames far
// enough that the frame holding the asked start finds its bit reservoir in
// the reply (reaching into the previous clip of the same recording session
// of IndexFileName when the start lies in the first frames of a clip), and
// moves its end to the end of the frame holding the asked end (back to the
// last whole frame where the file ends inside a frame). A clip whose bytes
// show no frames keeps its positions. TotalBytes follows the new positions.
void AlignClipRangeToFrames(const std::string& IndexFileName, TArchiveClipRange& Range);

}  // namespace tw
