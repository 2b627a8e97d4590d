// Converts the input as a BMP file to a GIF file (QtxConvertFile, the full
// reader), and through the export as a file to a GIF in memory or as a
// bitmap in memory to a GIF file. File to file must return a code of the
// closed set, release everything and, on success, write the bitmap's pixels;
// where the export converts, it must write the same bytes. Then one of the
// allocations that file to file made is refused and the conversion run
// again: a code of the closed set, nothing left behind, and where it still
// succeeds (the page cache took another page's block), the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_oracle.h"
#include "gif_decode.h"
#include "platform/platform.h"

using namespace qtx;

namespace {

struct Paths {
    std::string dir, input, output;
    Paths() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/qtxogif-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) FuzzFail("cannot make a working folder in %s", base);
        dir = tmpl;
        input = dir + "/input.bmp";
        output = dir + "/output.gif";
    }
    ~Paths() {
        std::remove(input.c_str());
        std::remove(output.c_str());
        rmdir(dir.c_str());
    }
};

std::vector<uint8_t> blockBytes(const Designator& d) {
    if (!d.Data()) return {};
    auto* p = static_cast<const uint8_t*>(QtxBlockAddress(QtxBlockFromFarPointer(d.Data())));
    return {p, p + d.Length()};
}

void release(const Designator& d) {
    if (d.Data()) QtxBlockFree(QtxBlockFromFarPointer(d.Data()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Paths paths;
    const LiveCounts start;
    WriteFileBytes(paths.input, std::vector<uint8_t>(data, data + size));
    std::remove(paths.output.c_str());

    ProgressLog log;
    const uint64_t allocationsBefore = PlatformAllocationCount();
    QtxOptions options{};
    options.size = sizeof options;
    options.maxPixels = kFuzzMaxPixels;
    options.progress = ProgressLog::Record;
    options.context = &log;
    int code = QtxConvertFileEx(paths.input.c_str(), paths.output.c_str(), &options);
    const uint64_t allocations = PlatformAllocationCount() - allocationsBefore;
    if (!IsResultCode(code)) FuzzFail("QtxConvertFile returned %d", code);
    start.Check("QtxConvertFile");
    if (code == 0 ? !log.Ended(1000) : log.Reported(1000))
        FuzzFail("the final progress report does not match the result %d", code);
    std::vector<uint8_t> gif;
    if (code == 0) {
        gif = ReadFileBytes(paths.output);
        std::string why = CheckFullGif(data, size, gif);
        if (!why.empty()) FuzzFail("wrong GIF file: %s", why.c_str());
    }

    // One mixed conversion per input, alternating by length.
    Designator memory;
    int mixed;
    if (size % 2) {
        mixed = QTXSAVEGIF(paths.input.c_str(), memory.bytes, nullptr);
        if (!IsResultCode(mixed)) FuzzFail("file to memory returned %d", mixed);
        if (mixed == 0 && (code != 0 || blockBytes(memory) != gif))
            FuzzFail("the export converted file to memory, QtxConvertFile gave %d or other bytes", code);
    } else {
        memory.Hand(data, size, true);
        std::remove(paths.output.c_str());
        mixed = QTXSAVEGIF(memory.bytes, paths.output.c_str(), nullptr);
        if (!IsResultCode(mixed)) FuzzFail("memory to file returned %d", mixed);
        if (mixed == 0) {
            std::string why = CheckGif(data, size, ReadFileBytes(paths.output));
            if (!why.empty()) FuzzFail("wrong GIF from memory to file: %s", why.c_str());
        }
        if (mixed == 0 && (code != 0 || ReadFileBytes(paths.output) != gif))
            FuzzFail("the export converted memory to file, QtxConvertFile gave %d or other bytes", code);
    }
    release(memory);
    start.Check("a mixed conversion");

    if (allocations > 0) {
        uint64_t hash = 1469598103934665603u;
        for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211u;
        std::remove(paths.output.c_str());
        PlatformFailNthAllocation(hash % allocations + 1);
        QtxOptions quiet{};
        quiet.size = sizeof quiet;
        quiet.maxPixels = kFuzzMaxPixels;
        int failed = QtxConvertFileEx(paths.input.c_str(), paths.output.c_str(), &quiet);
        PlatformResetFaults();
        if (!IsResultCode(failed)) FuzzFail("a failed allocation gave %d", failed);
        start.Check("a conversion with a failed allocation");
        if (failed == 0 && (code != 0 || ReadFileBytes(paths.output) != gif))
            FuzzFail("a conversion with a failed allocation succeeded with other bytes (clean: %d)", code);
    }
    return 0;
}
