/*
 * Delivers a bitmap's rows one at a time into a single buffer the caller provides. RowFeedBegin
 * already loads the first row, RowFeedFetch replaces it with the next, and RowFeedEnd releases the
 * index. Plain rows come off the stream in stored order, while compressed ones are decoded through
 * the index by image row, top first.
 */
#include "dib/row_feed.h"

#include <cstring>

#include "platform/platform.h"
#include "qtxogif.h"
#include "stream/stream.h"

namespace qtx {

namespace {

int32_t readCompressed(void* context, uint32_t offset, uint8_t* into, int32_t count) {
    auto* f = static_cast<RowFeed*>(context);
    if (StreamSeek(f->input, static_cast<int32_t>(f->pixelOffset + offset), 0) != 0) return -1;
    return StreamRead(into, 1, count, f->input);
}

// A plain row read in full at the input's position; a short read is a
// failing input, since the rows were checked to lie inside it.
bool readPlainRow(RowFeed& feed) {
    const int32_t got = StreamRead(feed.row, 1, feed.stride, feed.input);
    return got > 0 && got == feed.stride;
}

bool decodeImageRow(RowFeed& feed, uint16_t imageRow) {
    // In a bottom-up bitmap of 4 rows, image row 0 is stored row 3.
    const uint32_t stored = feed.topDown ? imageRow : feed.rows - 1u - imageRow;
    // RleDecodeRow clears only the pixel bytes; at RLE8 width 5 and stride 8, this also zeroes the
    // 3 padding bytes.
    std::memset(feed.row, 0, feed.stride);
    return RleDecodeRow(feed.image, feed.data, feed.index[stored], feed.row) == 0;
}

int16_t takeIndex(RowFeed& feed) {
    const uint32_t bytes = static_cast<uint32_t>(sizeof(RleRowStart)) * feed.rows;
    const BlockHandle block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return QTX_ERR_NO_MEMORY;
    feed.index = static_cast<RleRowStart*>(GlobalLock(block));
    if (!feed.index) {
        GlobalFree(block);
        return QTX_ERR_NO_MEMORY;
    }
    return 0;
}

} // namespace

int16_t RowFeedBegin(RowFeed& feed, Stream* input, const BitmapLayout& layout, uint8_t* row) {
    // Frees the index of an earlier use, so feed.index must be null or a live index on entry.
    RowFeedEnd(feed);
    feed.input = input;
    feed.row = row;
    feed.stride = layout.stride;
    feed.rows = layout.rows;
    feed.topDown = layout.topDown;
    feed.compressed = layout.coding != PixelCoding::Plain;
    feed.pixelOffset = layout.pixelOffset;
    if (!feed.compressed) {
        if (layout.pixelEnd > layout.inputLength) return QTX_ERR_INPUT_SEEK;
        if (StreamSeek(input, static_cast<int32_t>(layout.pixelOffset), 0) != 0) return QTX_ERR_INPUT_SEEK;
        return readPlainRow(feed) ? 0 : QTX_ERR_INPUT_READ;
    }
    if (layout.pixelOffset > static_cast<uint32_t>(layout.inputLength)) return QTX_ERR_INPUT_SEEK;
    feed.image = RleImage{layout.coding == PixelCoding::Rle8 ? RleFormat::Rle8 : RleFormat::Rle4, layout.width,
                          layout.rows};
    // The context points back at the feed, which must therefore stay at the same address while
    // rows are fetched.
    feed.data = RleInput{readCompressed, &feed, static_cast<uint32_t>(layout.inputLength) - layout.pixelOffset};
    if (int16_t r = takeIndex(feed)) return r;
    if (const int r = RleIndexRows(feed.image, feed.data, feed.index))
        return r == kRleDataEndsEarly ? QTX_ERR_INPUT_SEEK : QTX_ERR_INPUT_READ;
    return decodeImageRow(feed, 0) ? 0 : QTX_ERR_INPUT_READ;
}

bool RowFeedFetch(void* context, uint16_t rowsDone) {
    RowFeed& feed = *static_cast<RowFeed*>(context);
    // The row number plays no part here: the stream must still stand just after the previous row.
    if (!feed.compressed) return readPlainRow(feed);
    return decodeImageRow(feed, rowsDone);
}

void RowFeedEnd(RowFeed& feed) {
    if (feed.index) {
        // Only the locked pointer is kept, so the handle is recovered from it.
        const BlockHandle block = GlobalHandle(feed.index);
        GlobalUnlock(block);
        GlobalFree(block);
        feed.index = nullptr;
    }
}

} // namespace qtx
