// A test host of the filter: parameter blocks with a recording progress
// function, memory image designators over real platform blocks, and
// conversions run through the exports.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "filter/options.h"
#include "qtxogif.h"

// A parameter block whose progress function records every value it gets and
// answers `answer` from the `cancelAt`-th call on (1-based; 0 never).
struct RecordingHost {
    uint8_t block[QTX_HOST_BLOCK_SIZE] = {};
    uint32_t codeAddress = 0;
    std::vector<uint16_t> reports;
    size_t cancelAt = 0;
    int16_t answer = 0;

    RecordingHost(uint16_t start, uint16_t end);
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;
    void setCallbackField(uint32_t value); // bytes 11-14 as they stand
};

// A memory image designator. Input: the bytes are copied into a new platform
// block. Output: no data, size 0. The destructor frees whatever block the
// designator then holds.
struct MemoryDesignator {
    uint8_t bytes[QTX_DESIGNATOR_SIZE] = {0, 'm'};

    MemoryDesignator() = default;
    explicit MemoryDesignator(const std::vector<uint8_t>& image, bool discard = false);
    ~MemoryDesignator();
    MemoryDesignator(const MemoryDesignator&) = delete;
    MemoryDesignator& operator=(const MemoryDesignator&) = delete;

    uint32_t farPointer() const;
    uint16_t block() const; // 0 when it holds none
    uint32_t length() const;
    std::vector<uint8_t> contents() const; // `length` bytes of the block it holds
};

struct ConversionResult {
    int16_t code = 0;
    std::vector<uint8_t> gif;
};

enum class Medium { File, Memory };

// Which encoder a conversion runs: the library's choice (by the image's
// size, the processors and the machine's load), or either one whatever the
// image and the machine. The choice is the call's own (its options), so
// conversions beside it keep theirs; so are the pipeline's settings that a
// call may be given too (when to give way, the starvation test, its counts).
enum class Threads { Chosen, One, Pipeline };

qtx::ConversionOptions OptionsFor(Threads threads, const qtx::lzw::PipelineSettings& pipeline = {});
const char* ThreadsName(Threads threads); // "Chosen", "One", "Pipeline": a test parameter's name
void PrintTo(Threads threads, std::ostream* os);

// QTXSAVEGIF, QtxConvertFile, QtxConvertMemory and QtxConvertFileEx on that
// encoder; otherwise as the calls themselves.
int16_t SaveGifOn(Threads threads, const void* input, const void* output, const void* hostBlock,
                  const qtx::lzw::PipelineSettings& pipeline = {});
int16_t ConvertFileOn(Threads threads, const char* inputPath, const char* outputPath, QtxProgressFn progress,
                      void* context);
int16_t ConvertMemoryOn(Threads threads, const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                        QtxProgressFn progress, void* context, const qtx::lzw::PipelineSettings& pipeline = {});
int16_t ConvertFileExOn(Threads threads, const char* inputPath, const char* outputPath, QtxOptions* options);

// Converts `bmp` with QTXSAVEGIF, the input and output each through a file in
// the scratch folder or a memory designator. `gif` holds the output as far as
// it was written (the designator's image, or the file's bytes).
ConversionResult ConvertBytes(const std::vector<uint8_t>& bmp, Medium input, Medium output,
                              const void* hostBlock = nullptr, const std::string& tag = "c",
                              Threads threads = Threads::Chosen,
                              const qtx::lzw::PipelineSettings& pipeline = {});

// The legacy exports carry the last progress value from one conversion to
// the next. SetLegacyLastProgress makes it `value` through the exports (a
// one-row conversion whose range is value to value); LegacyLastProgressIs
// tells whether it is `value` (the row report of such a conversion is then
// left out) and leaves it so.
void SetLegacyLastProgress(uint16_t value);
bool LegacyLastProgressIs(uint16_t value);

// A little-endian 32-bit store, for designator and parameter block fields.
void PutLong(uint8_t* at, uint32_t value);
uint32_t GetLong(const uint8_t* at);
