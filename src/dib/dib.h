// The bitmap side of a conversion: the header reader, which checks a BMP's
// headers and palette and fills the ConversionState, and the row source,
// which hands the pixels to the encoder top row first.
#pragma once

#include <cstdint>

#include "conversion_state.h"

namespace qtx {

struct Stream;

// Reads the file header, the information (or core) header and the palette
// from a stream at position 0. Returns 0, 8, 300 or 350; on 0 the stream is
// left at the start of the pixel data and fileHeader.bfSize holds the end of
// the pixel data.
int16_t readBitmapHeaders(Stream* input);

// The number of palette entries that infoHeader declares.
uint16_t paletteEntryCount();

// The last value passed to the host's progress function. It starts at 0 and
// carries over from one conversion to the next.
extern uint16_t lastProgress;

} // namespace qtx
