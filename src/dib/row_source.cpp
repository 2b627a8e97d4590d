// The exports' row walk (row_source.h). Frozen for byte-exactness: the rows'
// seeks and reads and the progress calls (tests/dib/row_source_test.cpp,
// tests/filter/driver_test.cpp).
#include "dib/row_source.h"

#include "stream/stream.h"

#include <cstring>

namespace qtx {

// The stored row before the one held: back over the held row to read, back
// again to stay at the start of the row now held.
bool RowSourceFetchPrevious(void* dib, uint16_t /*rowsDone*/) {
    Dib& d = *static_cast<Dib*>(dib);
    const int32_t stride = d.stride;
    if (StreamSeek(d.input, -stride, 1) != 0) return false;
    // The owner checked that every stored row lies inside the input: a row
    // read short is a failing stream, not the end of the data.
    const int32_t got = StreamRead(d.rowBuffer, 1, stride, d.input);
    if (got <= 0 || got < stride) return false;
    return StreamSeek(d.input, -stride, 1) == 0;
}

int16_t RowSourceRowEnd(Dib& d, int16_t pixel) {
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
    const bool fetched = d.fetchRow.fetch ? d.fetchRow.fetch(d.fetchRow.context, d.rowsDone)
                                          : RowSourceFetchPrevious(&d, d.rowsDone);
    if (!fetched) return kRowUnreadable;
    return pixel;
}

void RowSourceBegin(Dib& d) {
    d.column = 0;
    d.rowsDone = 0;
    d.layout.rowCount = static_cast<uint16_t>(d.infoHeader.biHeight);
    d.layout.limit = d.layout.rowCount ? static_cast<uint16_t>(d.infoHeader.biWidth) : 0;
}

namespace {

// Bytes of one stored row as pixel indices, a table lookup a byte: 1 bit,
// eight pixels (the leftmost, in the byte's high bit, first); 2 bits, four;
// 4 bits, two.
struct UnpackTables {
    uint64_t one[256];
    uint32_t two[256];
    uint16_t four[256];
};

constexpr UnpackTables MakeUnpackTables() {
    UnpackTables t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint64_t eight = 0;
        for (unsigned j = 0; j < 8; ++j) eight |= uint64_t{(b >> (7 - j)) & 1u} << (8 * j);
        t.one[b] = eight;
        uint32_t four = 0;
        for (unsigned j = 0; j < 4; ++j) four |= uint32_t{(b >> (6 - 2 * j)) & 3u} << (8 * j);
        t.two[b] = four;
        t.four[b] = static_cast<uint16_t>((b >> 4) | (b & 0x0Fu) << 8);
    }
    return t;
}

constexpr UnpackTables kUnpack = MakeUnpackTables();

} // namespace

RowSpans::RowSpans(Dib& dib, uint8_t* buffer)
    : dib_(&dib), out_(buffer), width_(static_cast<uint16_t>(dib.infoHeader.biWidth)),
      bits_(dib.infoHeader.biBitCount) {}

void UnpackRowIndices(const uint8_t* row, unsigned bits, unsigned width, uint8_t* to) {
    switch (bits) {
    case 1:
        for (unsigned i = 0; i < (width + 7) / 8; ++i) std::memcpy(to + 8 * i, &kUnpack.one[row[i]], 8);
        break;
    case 2:
        for (unsigned i = 0; i < (width + 3) / 4; ++i) std::memcpy(to + 4 * i, &kUnpack.two[row[i]], 4);
        break;
    case 4:
        for (unsigned i = 0; i < (width + 1) / 2; ++i) std::memcpy(to + 2 * i, &kUnpack.four[row[i]], 2);
        break;
    default: std::memcpy(to, row, width); break;
    }
}

void RowSpans::UnpackHeldRow() { UnpackRowIndices(dib_->rowBuffer, bits_, width_, out_ + 1); }

void RowSpans::DeferCalls() {
    if (deferring_) return;
    deferring_ = true;
    kept_ = dib_->progress;
    dib_->progress = DibProgress{nullptr, nullptr};
    replayRow_ = dib_->rowsDone;
}

void RowSpans::CallDirectly() {
    if (!deferring_) return;
    deferring_ = false;
    dib_->progress = kept_;
}

int16_t RowSpans::MakeCall() {
    const auto row = static_cast<uint16_t>(replayRow_++);
    return kept_.rowEnd(kept_.context, row) != 0 ? kProgressCancel : int16_t{0};
}

int16_t RowSpans::Next(const uint8_t** pixels, size_t* count) {
    Dib& d = *dib_;
    if (!begun_) {
        begun_ = true;
        if (d.layout.limit == 0) return RowSourceRowEnd(d, 0); // no row: the end
        UnpackHeldRow();
        *pixels = out_ + 1;
        *count = width_ - 1;
        return 0;
    }
    // The row end, as a pixel-at-a-time source meets it when it takes the
    // row's last pixel.
    d.column = static_cast<uint16_t>(width_);
    const int16_t last = RowSourceRowEnd(d, out_[width_]);
    if (last < 0) return last;
    out_[0] = static_cast<uint8_t>(last);
    *pixels = out_;
    if (d.layout.limit == 0) { // that was the bottom row
        *count = 1;
        return 0;
    }
    UnpackHeldRow();
    *count = width_;
    return 0;
}

} // namespace qtx
