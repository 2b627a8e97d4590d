// What the fuzz targets check after every run: that the result code is one
// the library may return, that everything allocated was released, and that a
// successful conversion's GIF holds exactly the bitmap's pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The codes a conversion may return; a cancel returns the progress
// function's own value instead, which the targets never ask for.
bool IsResultCode(int code);

// Prints the message, then aborts so that libFuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The image a bitmap converts to, read from the raw bytes the way the
// conversion reads them: rows bottom-up from the end of the pixel data, 1-,
// 4- or 8-bit palette indices, a colour table of the driver's size.
struct ExpectedImage {
    uint16_t width = 0, height = 0;
    int colorBits = 0;               // the Global Color Table has 2^colorBits entries
    int minCodeSize = 0;             // LZW Minimum Code Size
    std::vector<uint8_t> colorTable; // r, g, b per entry
    std::vector<uint8_t> pixels;     // top row first
    bool complete = false;           // every stored row lies inside the input
    bool accepted = false;           // the full reader's model: the layout is read
    // True colour (16, 24 or 32 bits): the model does not quantise, so a
    // success is held to its size, and to its colours where the model can
    // read them (rgb, top row first) and they are few enough to be kept.
    bool trueColour = false;
    std::vector<uint8_t> rgb;
};

// The exports' reader. Meaningful only for an input the library accepted
// (result 0).
ExpectedImage ModelConversion(const uint8_t* bitmap, size_t size);

// The full reader of the modern entries, written apart from the library:
// every header kind, top-down rows, palettes before a gap or cut short by
// the pixels, and run-length data decoded whole in one pass. `accepted` is
// false for a layout it refuses.
ExpectedImage ModelFullConversion(const uint8_t* bitmap, size_t size);

// Run-length data (RLE8, or RLE4 when !rle8) decoded whole, one index per
// pixel, stored rows in their order; pixels the data do not set are 0.
// *cutShort (when given) tells whether the data end before the last stored
// row without an end of bitmap, which the modern path refuses with 7.
std::vector<uint8_t> ReferenceRleDecode(const uint8_t* data, size_t size, uint32_t width, uint32_t rows, bool rle8,
                                        bool* cutShort = nullptr);

// A run-length bitmap of a few bytes may declare up to 65535 x 65535 pixels
// (all but the first few index 0). The conversion targets hand every input
// to the library with this pixel limit (QtxOptions::maxPixels), far below
// the default, so that what it lets through converts within the fuzzer's
// timeout and the whole-image model stays small; larger ones exercise the
// library's refusal (300).
inline constexpr uint64_t kFuzzMaxPixels = uint64_t{1} << 21;

// Empty when the GIF is what the bitmap must convert to; otherwise the
// reason. CheckGif: the exports' reading; CheckFullGif: the full reader's.
std::string CheckGif(const uint8_t* bitmap, size_t size, const std::vector<uint8_t>& gif);
std::string CheckFullGif(const uint8_t* bitmap, size_t size, const std::vector<uint8_t>& gif);
std::string CheckGifAgainst(const ExpectedImage& expected, const std::vector<uint8_t>& gif);

// Remembers the live block and record counts; Check() fails when a run left
// anything behind.
struct LiveCounts {
    size_t blocks, records;
    LiveCounts();
    void Check(const char* what) const;
};
