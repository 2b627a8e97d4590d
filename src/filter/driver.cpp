// The exports and the conversion: open the two streams, read the bitmap's
// headers, load the top row, encode, and clean up on every path.
#include <cstring>

#include "dib/dib.h"
#include "dib/layout.h"
#include "dib/row_feed.h"
#include "dib/row_source.h"
#include "filter/filter.h"
#include "filter/host_block.h"
#include "filter/save_gif.h"
#include "gif/gif.h"
#include "platform/platform.h"
#include "qtxogif.h"

namespace qtx {

namespace {

constexpr uint16_t kLocalHeapBytes = 4096;
constexpr uint16_t kOwnDataSegment = 0xFFFF; // -1: the library's own

// Loading the library prepares its local heap; nothing else is set up, all
// module-wide state starts zero-filled. Here the heap is the process's own
// and its preparation cannot fail, so a load is never refused.
[[maybe_unused]] const bool libraryLoaded = LocalInit(0, 0, kLocalHeapBytes - 1) != 0;

// The row buffer holds one stored row and a spare byte.
int16_t allocateRowBuffer() {
    ConversionState& s = conversionState;
    const BlockHandle block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, s.stride + 1u);
    if (!block) return QTX_ERR_NO_MEMORY;
    s.rowBuffer = static_cast<uint8_t*>(GlobalLock(block));
    if (!s.rowBuffer) {
        GlobalFree(block);
        return QTX_ERR_NO_MEMORY;
    }
    return 0;
}

void freeRowBuffer() {
    ConversionState& s = conversionState;
    if (!s.rowBuffer) return;
    const BlockHandle block = GlobalHandle(s.rowBuffer);
    GlobalUnlock(block);
    GlobalFree(block);
    s.rowBuffer = nullptr;
}

// A file stream refuses to be positioned past its end, a memory stream does
// not; so that a memory image cut short fails like the same file (with 7,
// not with a failed read), the end of the pixel data is checked against the
// input's length first.
bool pixelDataEndsInside(Stream* input, int32_t end) {
    if (end < 0 || StreamSeek(input, 0, 2) != 0) return false;
    return end <= StreamTell(input);
}

// The last stored row is the image's top row: go to the end of the pixel
// data, back one row, read it, and back again to the row's start.
int16_t loadTopRow() {
    ConversionState& s = conversionState;
    const int32_t stride = s.stride;
    const auto end = static_cast<int32_t>(s.fileHeader.bfSize);
    if (!pixelDataEndsInside(s.inputStream, end)) return QTX_ERR_INPUT_SEEK;
    if (StreamSeek(s.inputStream, end, 0) != 0) return QTX_ERR_INPUT_SEEK;
    if (StreamSeek(s.inputStream, -stride, 1) != 0) return QTX_ERR_INPUT_SEEK;
    // Every stored row lies inside the input (checked above), so a row read
    // short means the stream failed (a page it could not get), not the data.
    const int32_t got = StreamRead(s.rowBuffer, 1, stride, s.inputStream);
    if (got <= 0 || got < stride) return QTX_ERR_INPUT_READ;
    if (StreamSeek(s.inputStream, -stride, 1) != 0) return QTX_ERR_INPUT_SEEK;
    return 0;
}

// The Global Color Table's size as a power of two. 8-bit bitmaps with 32, 64
// or 128 colours get a table of their own size, all others 256 entries.
int16_t chooseColorBits() {
    const ConversionState& s = conversionState;
    switch (s.infoHeader.biBitCount) {
    case 1: return 1;
    case 4: return 4;
    case 8:
        switch (s.paletteCount) {
        case 32: return 5;
        case 64: return 6;
        case 128: return 7;
        default: return 8;
        }
    default: return -1;
    }
}

// The encoder's result, with the row source's own stops turned into codes.
// `fetchRow`: how the row source gets each next row (null: the exports' walk
// backwards over plain stored rows).
int16_t encodeImage(int16_t colorBits, RowFetch fetchRow = nullptr) {
    RowSourceBegin(fetchRow);
    // One instance of the encoder per bit count, each with its own row
    // unpacking held in registers and the byte sink inlined.
    const GifStaticSink<StreamByteSink> sink;
    int16_t result;
    switch (conversionState.infoHeader.biBitCount) {
    case 1: result = GifEncodeImageThrough(RowCursor<1>::Begin(), sink, colorBits, 0); break;
    case 2: result = GifEncodeImageThrough(RowCursor<2>::Begin(), sink, colorBits, 0); break;
    case 4: result = GifEncodeImageThrough(RowCursor<4>::Begin(), sink, colorBits, 0); break;
    default: result = GifEncodeImageThrough(RowCursor<8>::Begin(), sink, colorBits, 0); break;
    }
    if (result == kRowUnreadable) return QTX_ERR_INPUT_READ;
    if (result == kProgressCancel) return conversionState.pendingStatus;
    return result;
}

int16_t convert() {
    ConversionState& s = conversionState;
    if (int16_t r = readBitmapHeaders(s.inputStream)) return r;
    if (int16_t r = allocateRowBuffer()) return r;
    if (s.paletteCount == 0) return QTX_ERR_NO_PALETTE;
    if (int16_t r = loadTopRow()) return r;
    const int16_t colorBits = chooseColorBits();
    if (colorBits < 0) return QTX_ERR_UNSUPPORTED;
    return encodeImage(colorBits);
}

// The full reader's layout, handed on where the encoder and the row source
// take the image from, as the exports' reader leaves it.
void publishLayout(const BitmapLayout& layout) {
    ConversionState& s = conversionState;
    s.infoHeader = BITMAPINFOHEADER{};
    s.infoHeader.biSize = 40;
    s.infoHeader.biWidth = layout.width;
    s.infoHeader.biHeight = static_cast<int32_t>(layout.heightField);
    s.infoHeader.biPlanes = 1;
    s.infoHeader.biBitCount = layout.bits;
    s.infoHeader.biClrUsed = layout.paletteCount;
    std::memcpy(s.palette, layout.palette, sizeof s.palette);
    s.paletteCount = layout.paletteCount;
    s.stride = layout.stride;
    s.fileHeader.bfOffBits = layout.pixelOffset;
    s.fileHeader.bfSize = static_cast<uint32_t>(layout.pixelEnd);
}

// The conversion of the modern entries. Plain rows stored bottom row first
// go exactly the exports' way (the same reads, allocations and codes); the
// other layouts load their rows through the row feed.
int16_t convertFull() {
    ConversionState& s = conversionState;
    BitmapLayout layout;
    if (int16_t r = ReadBitmapLayout(s.inputStream, layout)) return r;
    publishLayout(layout);
    if (int16_t r = allocateRowBuffer()) return r;
    const bool filterRows = layout.coding == PixelCoding::Plain && !layout.topDown;
    if (int16_t r = filterRows ? loadTopRow() : RowFeedBegin(s.inputStream, layout, s.rowBuffer)) return r;
    const int16_t colorBits = layout.bits == 2 ? 2 : chooseColorBits();
    return encodeImage(colorBits, filterRows ? nullptr : RowFeedFetch);
}

void reportEnd() {
    const uint8_t* block = conversionState.hostBlock;
    if (!block) return;
    CallCodeAddress(HostProgressCallback(block), HostBlockWord(block, QTX_HOST_PROGRESS_END), nullptr);
}

} // namespace

int16_t SaveGif(const void* input, const void* output, const void* hostBlock, BitmapReader reader) {
    ConversionState& s = conversionState;
    s.hostBlock = static_cast<const uint8_t*>(hostBlock);
    s.rowBuffer = nullptr;
    int16_t result = openStreams(input, output);
    if (result != 0) return result;
    result = reader == BitmapReader::Filter ? convert() : convertFull();
    RowFeedEnd();
    freeRowBuffer();
    // A failure to close counts only after a good encoding.
    const int16_t closeStatus = closeStreams();
    if (result == 0 && closeStatus != 0) result = QTX_ERR_OUTPUT_CLOSE;
    if (result == 0) reportEnd();
    return result;
}

} // namespace qtx

using namespace qtx;

extern "C" {

QTX_API int16_t QTXSAVEGIF(const void* input, const void* output, const void* hostBlock) {
    return SaveGif(input, output, hostBlock, BitmapReader::Filter);
}

QTX_API int16_t QTXEXPORTFILTER(const void* input, const void* output, const void* hostBlock) {
    return QTXSAVEGIF(input, output, hostBlock);
}

QTX_API int16_t WEP(int16_t /*exitCode*/) {
    UnlockSegment(kOwnDataSegment);
    return 1;
}

} // extern "C"
