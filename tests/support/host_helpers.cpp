/*
 * Plays the host's part for conversions under test: it lays out parameter blocks and memory
 * designators byte by byte, picks the encoder, runs the conversion and collects code and output.
 * ConvertBytes ties these together, passing each side as a file path or a designator to SaveGifOn,
 * which goes through OptionsFor like the other conversion wrappers. The legacy progress helpers
 * run a tiny conversion through ConvertBytes and look at what a RecordingHost recorded.
 */
#include "host_helpers.h"

#include <cstring>
#include <filesystem>
#include <ostream>

#include "bmp_builder.h"
#include "filter/api.h"
#include "filter/save_gif.h"
#include "gif_decode.h"
#include "scratch_dir.h"

void PutLong(uint8_t* at, uint32_t value) {
    // Low byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLong(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

namespace {
int16_t record(uint16_t value, void* context) {
    auto* host = static_cast<RecordingHost*>(context);
    host->reports.push_back(value);
    // The value is already stored, so size() is this call's 1-based number. With cancelAt 3, calls
    // 1 and 2 return 0, and the third and later ones return answer.
    return host->cancelAt && host->reports.size() >= host->cancelAt ? host->answer : 0;
}
} // namespace

RecordingHost::RecordingHost(uint16_t start, uint16_t end) {
    // The registration keeps this object's address as the context for record, so the host must
    // stay in place until the destructor unregisters it.
    codeAddress = QtxRegisterProgress(record, this);
    setCallbackField(codeAddress);
    // Range ends are 16 bits, low byte first: 500 (0x01F4) becomes F4 01.
    block[QTX_HOST_PROGRESS_END] = static_cast<uint8_t>(end);
    block[QTX_HOST_PROGRESS_END + 1] = static_cast<uint8_t>(end >> 8);
    block[QTX_HOST_PROGRESS_START] = static_cast<uint8_t>(start);
    block[QTX_HOST_PROGRESS_START + 1] = static_cast<uint8_t>(start >> 8);
}

// Uses the saved address, not the block's field, so a test may overwrite that field with
// setCallbackField and the registration still ends.
RecordingHost::~RecordingHost() { QtxUnregisterProgress(codeAddress); }

void RecordingHost::setCallbackField(uint32_t value) { PutLong(block + QTX_HOST_PROGRESS_CALLBACK, value); }

MemoryDesignator::MemoryDesignator(const std::vector<uint8_t>& image, bool discard) {
    // An empty image gets no block: the data field stays 0 and the length is 0.
    if (!image.empty()) {
        uint16_t b = QtxBlockAlloc(static_cast<uint32_t>(image.size()));
        std::memcpy(QtxBlockAddress(b), image.data(), image.size());
        PutLong(bytes + QTX_DESIGNATOR_DATA, QtxBlockFarPointer(b));
    }
    PutLong(bytes + QTX_DESIGNATOR_LENGTH, static_cast<uint32_t>(image.size()));
    bytes[QTX_DESIGNATOR_DISCARD] = discard ? 1 : 0;
}

MemoryDesignator::~MemoryDesignator() {
    // The block is looked up from the bytes at this moment, so one that a conversion stored in an
    // output designator is freed too.
    if (uint16_t b = block()) QtxBlockFree(b);
}

uint32_t MemoryDesignator::farPointer() const { return GetLong(bytes + QTX_DESIGNATOR_DATA); }
uint16_t MemoryDesignator::block() const { return QtxBlockFromFarPointer(farPointer()); }
uint32_t MemoryDesignator::length() const { return GetLong(bytes + QTX_DESIGNATOR_LENGTH); }

std::vector<uint8_t> MemoryDesignator::contents() const {
    uint16_t b = block();
    if (!b) return {};
    const auto* p = static_cast<const uint8_t*>(QtxBlockAddress(b));
    // The smaller of the two sizes bounds the copy: a length field of 100 over a 64-byte block
    // gives 64 bytes.
    uint32_t n = std::min(length(), QtxBlockSize(b));
    return {p, p + n};
}

qtx::ConversionOptions OptionsFor(Threads threads, const qtx::lzw::PipelineSettings& pipeline) {
    qtx::ConversionOptions o;
    o.encodeOnOneThread = threads == Threads::One;
    // One pixel is enough to qualify, so image size does not rule the pipeline out. Chosen leaves
    // both fields at their defaults.
    if (threads == Threads::Pipeline) o.pipelineFromPixels = 1;
    o.pipeline = pipeline;
    return o;
}

const char* ThreadsName(Threads threads) {
    return threads == Threads::One ? "One" : threads == Threads::Pipeline ? "Pipeline" : "Chosen";
}

void PrintTo(Threads threads, std::ostream* os) { *os << ThreadsName(threads); }

int16_t SaveGifOn(Threads threads, const void* input, const void* output, const void* hostBlock,
                  const qtx::lzw::PipelineSettings& pipeline) {
    return qtx::SaveGif(input, output, hostBlock, qtx::BitmapReader::Filter, OptionsFor(threads, pipeline));
}

int16_t ConvertFileOn(Threads threads, const char* inputPath, const char* outputPath, QtxProgressFn progress,
                      void* context) {
    QtxOptions o{};
    o.size = sizeof o;
    o.progress = progress;
    o.context = context;
    return qtx::ConvertFileEx(inputPath, outputPath, &o, OptionsFor(threads));
}

int16_t ConvertMemoryOn(Threads threads, const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                        QtxProgressFn progress, void* context, const qtx::lzw::PipelineSettings& pipeline) {
    QtxOptions o{};
    o.size = sizeof o;
    o.progress = progress;
    o.context = context;
    return qtx::ConvertMemoryEx(bitmap, bitmapLength, gif, gifLength, &o, OptionsFor(threads, pipeline));
}

int16_t ConvertFileExOn(Threads threads, const char* inputPath, const char* outputPath, QtxOptions* options) {
    return qtx::ConvertFileEx(inputPath, outputPath, options, OptionsFor(threads));
}

ConversionResult ConvertBytes(const std::vector<uint8_t>& bmp, Medium input, Medium output,
                              const void* hostBlock, const std::string& tag, Threads threads,
                              const qtx::lzw::PipelineSettings& pipeline) {
    const std::string inPath = ScratchPath(tag + "-in.bmp");
    const std::string outPath = ScratchPath(tag + "-out.gif");
    // A file left by an earlier call with the same tag would otherwise be read back as this
    // conversion's output if it failed before opening its own.
    std::filesystem::remove(outPath);
    MemoryDesignator memoryIn(bmp, true);
    MemoryDesignator memoryOut;
    if (input == Medium::File) WriteFileBytes(inPath, bmp);
    const void* in = input == Medium::File ? static_cast<const void*>(inPath.c_str()) : memoryIn.bytes;
    const void* out = output == Medium::File ? static_cast<const void*>(outPath.c_str()) : memoryOut.bytes;
    ConversionResult r;
    r.code = SaveGifOn(threads, in, out, hostBlock, pipeline);
    r.gif = output == Medium::File ? ReadFileBytes(outPath) : memoryOut.contents();
    return r;
}

namespace {
std::vector<uint16_t> OneRowReports(uint16_t value) {
    RecordingHost host(value, value);
    const ConversionResult r = ConvertBytes(BuildBmp(BmpSpec{}), Medium::Memory, Medium::Memory, host.block);
    // The default spec is a single 8-bit pixel. A failed conversion gives an empty list, which
    // cannot equal the one-value list that LegacyLastProgressIs compares with.
    return r.code == QTX_OK ? host.reports : std::vector<uint16_t>{};
}
} // namespace

void SetLegacyLastProgress(uint16_t value) { OneRowReports(value); }

// Exactly one report counts as a match; a second one means the row report was not left out.
bool LegacyLastProgressIs(uint16_t value) { return OneRowReports(value) == std::vector<uint16_t>{value}; }
