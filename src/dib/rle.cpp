// Run-length decoding (rle.h). Free (tests/dib/rle_test.cpp,
// tests/e2e/suite_test.cpp).
#include "dib/rle.h"

#include <algorithm>
#include <cstring>

namespace qtx {

namespace {

constexpr int kEndOfData = -1;
constexpr int kInputFailed = -2;

// The compressed bytes from some offset on, through a small window.
class Reader {
public:
    Reader(const RleInput& input, uint32_t offset) : input_(input), position_(offset) {}

    uint32_t position() const { return position_; }

    // The next byte, kEndOfData after the last one, kInputFailed when the
    // input fails.
    int next() {
        if (position_ >= input_.length) return kEndOfData;
        if (position_ < windowStart_ || position_ >= windowStart_ + windowBytes_) {
            if (!fill()) return kInputFailed;
        }
        return window_[position_++ - windowStart_];
    }

    // Passes over `count` bytes; kEndOfData when they are not all there.
    int skip(uint32_t count) {
        if (input_.length - std::min(position_, input_.length) < count) {
            position_ = input_.length;
            return kEndOfData;
        }
        position_ += count;
        return 0;
    }

private:
    bool fill() {
        const uint32_t want = std::min<uint32_t>(kWindowBytes, input_.length - position_);
        const int32_t got = input_.read(input_.context, position_, window_, static_cast<int32_t>(want));
        if (got < 0 || static_cast<uint32_t>(got) != want) return false;
        windowStart_ = position_;
        windowBytes_ = want;
        return true;
    }

    static constexpr uint32_t kWindowBytes = 512;
    const RleInput& input_;
    uint32_t position_;
    uint32_t windowStart_ = 0;
    uint32_t windowBytes_ = 0;
    uint8_t window_[kWindowBytes];
};

// Bitmap: its end-of-bitmap code; DataEnd: the data ran out first.
enum class RowEnd { Line, Delta, Bitmap, DataEnd, Failed };

struct Walked {
    RowEnd end;
    uint32_t column; // Delta: the column in the row the delta moves to
    uint32_t rowsOn; // Delta: how many stored rows on
};

// Where pixels go: nowhere while indexing, into the row while decoding.
// Columns at or past the width are dropped.
template <bool kWrite, RleFormat kFormat>
struct Pixels {
    uint8_t* row;
    uint32_t width;

    void put(uint32_t column, unsigned value) {
        if constexpr (kWrite) {
            if (column >= width) return;
            if constexpr (kFormat == RleFormat::Rle8) {
                row[column] = static_cast<uint8_t>(value);
            } else {
                row[column >> 1] |= static_cast<uint8_t>((value & 0x0F) << ((~column & 1u) << 2));
            }
        }
    }
};

Walked ended(int byte) { return Walked{byte == kInputFailed ? RowEnd::Failed : RowEnd::DataEnd, 0, 0}; }

// Walks one row's codes from `column` on, until the row ends: end of line,
// a delta to a later row, end of bitmap, or the end of the data.
template <bool kWrite, RleFormat kFormat>
Walked walkRow(Reader& in, uint32_t width, uint32_t column, uint8_t* row) {
    Pixels<kWrite, kFormat> out{row, width};
    uint32_t x = column;
    for (;;) {
        const int count = in.next();
        if (count < 0) return ended(count);
        const int value = in.next();
        if (value < 0) return ended(value);
        if (count > 0) {
            // An encoded run: one index, or for RLE4 two that alternate.
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), width - x);
            if constexpr (kWrite) {
                for (uint32_t i = 0; i < n; ++i) {
                    const unsigned v = kFormat == RleFormat::Rle8 ? static_cast<unsigned>(value)
                                       : (i & 1) ? (value & 0x0F) : (value >> 4);
                    out.put(x + i, v);
                }
            }
            x += n;
            continue;
        }
        switch (value) {
        case 0: return Walked{RowEnd::Line, 0, 0};
        case 1: return Walked{RowEnd::Bitmap, 0, 0};
        case 2: {
            const int dx = in.next();
            if (dx < 0) return ended(dx);
            const int dy = in.next();
            if (dy < 0) return ended(dy);
            const uint32_t to = std::min<uint32_t>(x + static_cast<uint32_t>(dx), width);
            if (dy == 0) {
                x = to;
                continue;
            }
            return Walked{RowEnd::Delta, to, static_cast<uint32_t>(dy)};
        }
        default: {
            // An absolute run of `value` indices, padded to an even number
            // of bytes.
            const uint32_t n = static_cast<uint32_t>(value);
            const uint32_t bytes = kFormat == RleFormat::Rle8 ? n : (n + 1) / 2;
            if constexpr (!kWrite) {
                if (int r = in.skip(bytes + (bytes & 1))) return ended(r);
            } else {
                for (uint32_t i = 0; i < bytes; ++i) {
                    const int b = in.next();
                    if (b < 0) return ended(b);
                    if constexpr (kFormat == RleFormat::Rle8) {
                        out.put(x + i, static_cast<unsigned>(b));
                    } else {
                        out.put(x + 2 * i, static_cast<unsigned>(b) >> 4);
                        if (2 * i + 1 < n) out.put(x + 2 * i + 1, static_cast<unsigned>(b) & 0x0F);
                    }
                }
                if (bytes & 1) {
                    const int pad = in.next();
                    if (pad < 0) return ended(pad);
                }
            }
            x = std::min(x + n, width);
            continue;
        }
        }
    }
}

template <RleFormat kFormat>
int indexRows(const RleImage& image, const RleInput& input, RleRowStart* index) {
    Reader in(input, 0);
    uint32_t row = 0, column = 0;
    while (row < image.rows) {
        index[row] = RleRowStart{in.position(), static_cast<uint16_t>(column)};
        const Walked w = walkRow<false, kFormat>(in, image.width, column, nullptr);
        uint32_t next = image.rows;
        switch (w.end) {
        case RowEnd::Failed: return -1;
        case RowEnd::Bitmap: break;
        case RowEnd::DataEnd:
            // Data that stop short of the last row, without the code that
            // says the rest is 0, were cut: what is missing is not known.
            if (row + 1 < image.rows) return kRleDataEndsEarly;
            break;
        case RowEnd::Line:
            next = row + 1;
            column = 0;
            break;
        case RowEnd::Delta:
            next = std::min<uint32_t>(row + w.rowsOn, image.rows);
            column = w.column;
            break;
        }
        // Rows a delta passes over, or all after the end of the bitmap.
        for (uint32_t r = row + 1; r < next; ++r) index[r] = RleRowStart{kRleNoData, 0};
        row = next;
    }
    return 0;
}

template <RleFormat kFormat>
int decodeRow(const RleImage& image, const RleInput& input, const RleRowStart& start, uint8_t* row) {
    std::memset(row, 0, RleRowBytes(image));
    if (start.offset == kRleNoData) return 0;
    Reader in(input, start.offset);
    const Walked w = walkRow<true, kFormat>(in, image.width, std::min<uint32_t>(start.column, image.width), row);
    return w.end == RowEnd::Failed ? -1 : 0;
}

} // namespace

int RleIndexRows(const RleImage& image, const RleInput& input, RleRowStart* index) {
    return image.format == RleFormat::Rle8 ? indexRows<RleFormat::Rle8>(image, input, index)
                                           : indexRows<RleFormat::Rle4>(image, input, index);
}

int RleDecodeRow(const RleImage& image, const RleInput& input, const RleRowStart& start, uint8_t* row) {
    return image.format == RleFormat::Rle8 ? decodeRow<RleFormat::Rle8>(image, input, start, row)
                                           : decodeRow<RleFormat::Rle4>(image, input, start, row);
}

} // namespace qtx
