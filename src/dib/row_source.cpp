#include "dib/row_source.h"

#include "dib/dib.h"
#include "platform/platform.h"
#include "filter/host_block.h"
#include "stream/stream.h"

namespace qtx {

uint16_t lastProgress;
RowLayout rowLayout;
uintptr_t rowLastPixel;
unsigned rowPixelsAfterWord;

namespace {

// start + d * rowsDone / height, in the widths the host has always seen:
// a 16-bit span, a 32-bit product, division by all 32 bits of biHeight.
uint16_t progressValue(const uint8_t* block) {
    const ConversionState& s = conversionState;
    const uint16_t start = HostBlockWord(block, QTX_HOST_PROGRESS_START);
    const auto span = static_cast<uint16_t>(HostBlockWord(block, QTX_HOST_PROGRESS_END) - start);
    const uint32_t product = static_cast<uint32_t>(span) * s.rowsDone;
    const uint32_t quotient = product / static_cast<uint32_t>(s.infoHeader.biHeight);
    return static_cast<uint16_t>(start + quotient);
}

// Reports the end of a row, unless the value has not changed since the last
// report. Returns the host's answer: non-zero asks to stop. The host's block
// is read afresh each time; a callback field that names no function the
// platform issued is never called.
int16_t reportRowEnd() {
    ConversionState& s = conversionState;
    if (!s.hostBlock) return 0;
    const uint32_t callback = HostProgressCallback(s.hostBlock);
    if (!IsCodeAddress(callback)) return 0;
    const uint16_t value = progressValue(s.hostBlock);
    if (value == lastProgress) return 0;
    lastProgress = value;
    int16_t answer = 0;
    CallCodeAddress(callback, value, &answer);
    s.pendingStatus = answer;
    return answer;
}

// The stored row before the one held: back over the held row to read, back
// again to stay at the start of the row now held.
bool fetchPreviousRow() {
    ConversionState& s = conversionState;
    const int32_t stride = s.stride;
    if (StreamSeek(s.inputStream, -stride, 1) != 0) return false;
    // The driver checked that every stored row lies inside the input: a row
    // read short is a failing stream, not the end of the data.
    const int32_t got = StreamRead(s.rowBuffer, 1, stride, s.inputStream);
    if (got <= 0 || got < stride) return false;
    return StreamSeek(s.inputStream, -stride, 1) == 0;
}

} // namespace

void RowSourceBegin(RowFetch fetchRow) {
    ConversionState& s = conversionState;
    rowLayout.fetchRow = fetchRow ? fetchRow : fetchPreviousRow;
    s.column = 0;
    s.rowsDone = 0;
    s.pendingStatus = 0;
    rowLayout.rowCount = static_cast<uint16_t>(s.infoHeader.biHeight);
    rowLayout.limit = rowLayout.rowCount ? static_cast<uint16_t>(s.infoHeader.biWidth) : 0;
}

int16_t nextPixelRowEnd(int16_t pixel) {
    ConversionState& s = conversionState;
    if (s.rowsDone >= rowLayout.rowCount) { // every pixel was delivered
        s.column = 0;
        return kEndOfPixels;
    }
    if (reportRowEnd() != 0) return kProgressCancel;
    ++s.rowsDone;
    s.column = 0;
    if (s.rowsDone == rowLayout.rowCount) {
        rowLayout.limit = 0; // the next call ends the image
        return pixel;
    }
    if (!rowLayout.fetchRow()) return kRowUnreadable;
    return pixel;
}

RowTurn RowSourceTurn(int16_t pixel, unsigned column) {
    conversionState.column = static_cast<uint16_t>(column);
    const int16_t result = nextPixelRowEnd(pixel);
    return RowTurn{result, rowLayout.limit};
}

int16_t nextPixel() {
    switch (conversionState.infoHeader.biBitCount) {
    case 1: return nextPixelOf<1>();
    case 2: return nextPixelOf<2>();
    case 4: return nextPixelOf<4>();
    default: return nextPixelOf<8>();
    }
}

} // namespace qtx
