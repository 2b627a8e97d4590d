#include "dib/row_source.h"

#include "stream/stream.h"

namespace qtx {

namespace {

// The stored row before the one held: back over the held row to read, back
// again to stay at the start of the row now held.
bool fetchPreviousRow(Dib& d) {
    const int32_t stride = d.stride;
    if (StreamSeek(d.input, -stride, 1) != 0) return false;
    // The owner checked that every stored row lies inside the input: a row
    // read short is a failing stream, not the end of the data.
    const int32_t got = StreamRead(d.rowBuffer, 1, stride, d.input);
    if (got <= 0 || got < stride) return false;
    return StreamSeek(d.input, -stride, 1) == 0;
}

} // namespace

void RowSourceBegin(Dib& d) {
    d.column = 0;
    d.rowsDone = 0;
    d.layout.rowCount = static_cast<uint16_t>(d.infoHeader.biHeight);
    d.layout.limit = d.layout.rowCount ? static_cast<uint16_t>(d.infoHeader.biWidth) : 0;
}

int16_t nextPixelRowEnd(Dib& d, int16_t pixel) {
    if (d.rowsDone >= d.layout.rowCount) { // every pixel was delivered
        d.column = 0;
        return kEndOfPixels;
    }
    if (d.progress.rowEnd && d.progress.rowEnd(d.progress.context, d.rowsDone) != 0) return kProgressCancel;
    ++d.rowsDone;
    d.column = 0;
    if (d.rowsDone == d.layout.rowCount) {
        d.layout.limit = 0; // the next call ends the image
        return pixel;
    }
    const bool fetched = d.fetchRow.fetch ? d.fetchRow.fetch(d.fetchRow.context, d.rowsDone) : fetchPreviousRow(d);
    if (!fetched) return kRowUnreadable;
    return pixel;
}

RowTurn RowSourceTurn(Dib& d, int16_t pixel, unsigned column) {
    d.column = static_cast<uint16_t>(column);
    const int16_t result = nextPixelRowEnd(d, pixel);
    return RowTurn{result, d.layout.limit};
}

} // namespace qtx
