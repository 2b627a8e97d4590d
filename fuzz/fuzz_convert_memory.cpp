// Converts the input as a bitmap held in memory to a GIF in memory, twice:
// through QtxConvertMemory, and through QTXSAVEGIF with the host's own
// designators and parameter block. Both must return a code of the closed
// set, release everything and hand the designators valid blocks; where the
// export converts, QtxConvertMemory must write the same bytes, and each
// success must decode to the bitmap's pixels as its reader reads them. The designator run is repeated
// with one of its allocations refused. A conversion that reports
// progress at least twice is run once more and cancelled at its second
// report: it must return the progress function's value and release all.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_oracle.h"
#include "platform/platform.h"

using namespace qtx;

namespace {

struct Outcome {
    int code;
    std::vector<uint8_t> gif;
};

Outcome convertWithApi(const uint8_t* data, size_t size) {
    ProgressLog log;
    void* gif = nullptr;
    size_t gifLength = 0;
    QtxOptions options{};
    options.size = sizeof options;
    options.maxPixels = kFuzzMaxPixels;
    options.progress = ProgressLog::Record;
    options.context = &log;
    int code = QtxConvertMemoryEx(data, size, &gif, &gifLength, &options);
    if (!IsResultCode(code)) FuzzFail("QtxConvertMemory returned %d", code);
    Outcome out{code, {}};
    if (code == 0) {
        if (!gif || !gifLength) FuzzFail("QtxConvertMemory succeeded without a GIF");
        const uint8_t* bytes = static_cast<const uint8_t*>(gif);
        out.gif.assign(bytes, bytes + gifLength);
        if (!log.Ended(1000)) FuzzFail("a success without the final progress report of 1000");
    } else if (log.Reported(1000)) {
        FuzzFail("a failure (%d) reported the end of the progress range", code);
    }
    QtxFreeMemory(gif);
    return out;
}

// The host keeps its designators; the library must leave them naming live
// blocks (or nothing) with sizes those blocks can hold.
void checkHandedBack(const Designator& d, const char* which) {
    if (!d.Data()) return;
    uint16_t block = QtxBlockFromFarPointer(d.Data());
    if (!block) FuzzFail("the %s designator names no live block", which);
    if (d.Length() < 0 || static_cast<uint32_t>(d.Length()) > QtxBlockSize(block))
        FuzzFail("the %s designator's size %d exceeds its block", which, d.Length());
}

// failAt: the allocation of the call to refuse (0: none); *allocations
// receives the number the call made.
Outcome convertWithDesignators(const uint8_t* data, size_t size, uint32_t progress,
                               uint64_t failAt = 0, uint64_t* allocations = nullptr) {
    const bool discard = size % 3 == 1;
    Designator in, out;
    in.Hand(data, size, discard);
    // A range that runs downwards wraps the progress arithmetic.
    HostBlock host(progress, 100, 0);
    const uint64_t before = PlatformAllocationCount();
    if (failAt) PlatformFailNthAllocation(failAt);
    int code = QTXSAVEGIF(in.bytes, out.bytes, host.bytes);
    PlatformResetFaults();
    if (allocations) *allocations = PlatformAllocationCount() - before;
    if (!IsResultCode(code) && code != ProgressLog::kCancel) FuzzFail("QTXSAVEGIF returned %d", code);

    checkHandedBack(in, "input");
    checkHandedBack(out, "output");
    if (in.given && !discard && in.Data() != QtxBlockFarPointer(in.given))
        FuzzFail("the input block was not handed back (code %d)", code);
    if (in.given && discard && in.Data() && code != 10)
        FuzzFail("the discarded input block was handed back");
    if (in.Data()) QtxBlockFree(QtxBlockFromFarPointer(in.Data()));

    Outcome result{code, {}};
    if (code == 0) {
        if (!out.Data() || out.Length() <= 0) FuzzFail("success without an output block");
        auto* bytes = static_cast<const uint8_t*>(QtxBlockAddress(QtxBlockFromFarPointer(out.Data())));
        result.gif.assign(bytes, bytes + out.Length());
    }
    if (out.Data()) QtxBlockFree(QtxBlockFromFarPointer(out.Data()));
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ProgressLog hostLog;
    static uint32_t progress = QtxRegisterProgress(ProgressLog::Record, &hostLog);
    const LiveCounts start;

    Outcome api = convertWithApi(data, size);
    start.Check("QtxConvertMemory");

    hostLog.values.clear();
    uint64_t allocations = 0;
    Outcome host = convertWithDesignators(data, size, progress, 0, &allocations);
    start.Check("QTXSAVEGIF over designators");
    if (host.code == 0 ? !hostLog.Ended(0) : hostLog.Reported(0))
        FuzzFail("the final progress report does not match the result %d", host.code);

    // The modern entry reads more layouts; wherever the export converts, it
    // writes the very same bytes.
    if (host.code == 0) {
        if (api.code != 0) FuzzFail("QTXSAVEGIF converted, QtxConvertMemory gave %d", api.code);
        if (api.gif != host.gif) FuzzFail("the two in-memory conversions wrote different GIFs");
        std::string why = CheckGif(data, size, host.gif);
        if (!why.empty()) FuzzFail("wrong GIF from the export: %s", why.c_str());
    }
    if (api.code == 0) {
        std::string why = CheckFullGif(data, size, api.gif);
        if (!why.empty()) FuzzFail("wrong GIF from QtxConvertMemory: %s", why.c_str());
    }

    // One of the allocations refused: a code of the closed set, everything
    // released, the designators valid, and the same GIF if it still succeeds.
    if (allocations > 0) {
        uint64_t hash = 1469598103934665603u;
        for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211u;
        Outcome failed = convertWithDesignators(data, size, progress, hash % allocations + 1);
        start.Check("a conversion with a failed allocation");
        if (failed.code == 0 && failed.gif != host.gif)
            FuzzFail("a conversion with a failed allocation succeeded with other bytes");
    }

    // Two row reports and the final one: cancel at the second.
    if (host.code == 0 && hostLog.values.size() >= 3) {
        hostLog.values.clear();
        hostLog.cancelAt = 2;
        Outcome cancelled = convertWithDesignators(data, size, progress);
        hostLog.cancelAt = 0;
        start.Check("a cancelled conversion");
        if (cancelled.code != ProgressLog::kCancel)
            FuzzFail("a cancel returned %d, not the progress function's value", cancelled.code);
        if (hostLog.values.size() != 2) FuzzFail("progress was reported after the cancel");
    }
    return 0;
}
