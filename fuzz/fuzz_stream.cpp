// Drives the stream library with an operation script decoded from the input
// (opens with every kind of mode string, seeks, element reads and writes of
// random sizes, text mode, memory limits that force eviction or refuse a
// growth) over a file, a caller's descriptor and a memory image, and checks
// every result against a plain model of the stream's bytes. At each close
// the file or the designator's block must hold exactly the model's bytes;
// bytes nobody wrote (gaps after a seek past the end) are zeros, also in a
// page whose block was taken from another page.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_oracle.h"
#include "platform/platform.h"
#include "stream/stream.h"
#include "stream_model.h"

using namespace qtx;

namespace {

constexpr int64_t kPage = kStreamPageSize;
constexpr int64_t kFileLimit = INT32_MAX; // no byte is stored at or past this position
constexpr int64_t kGrowthStep = 32768;
constexpr uint8_t LF = 0x0A;

enum class Kind { File, Handle, Memory };
enum Access { kRead = 0, kWrite = 1, kReadWrite = 2 };

struct ModeCase {
    const char* text;
    Access access;
    bool append, truncate, textMode, refused;
};

// Modes for files; memory streams use the accepted ones with 'm' added.
constexpr ModeCase kModes[] = {
    {"rb", kRead, false, false, false, false},   {"r", kRead, false, false, false, false},
    {"rt", kRead, false, false, true, false},    {"r+b", kReadWrite, false, false, false, false},
    {"r+", kReadWrite, false, false, false, false}, {"r+t", kReadWrite, false, false, true, false},
    {"wb", kWrite, false, true, false, false},   {"w", kWrite, false, true, false, false},
    {"wt", kWrite, false, true, true, false},    {"wb+", kReadWrite, false, true, false, false},
    {"w+", kReadWrite, false, true, false, false}, {"w+t", kReadWrite, false, true, true, false},
    {"ab", kWrite, true, false, false, false},   {"a", kWrite, true, false, false, false},
    {"at", kWrite, true, false, true, false},    {"a+b", kReadWrite, true, false, false, false},
    {"a+", kReadWrite, true, false, false, false}, {"a+t", kReadWrite, true, false, true, false},
    {"Rb", kRead, false, false, false, false},   {"WB+", kReadWrite, false, true, false, false},
    {"rb+t", kReadWrite, false, false, true, false},
    {"", kRead, false, false, false, true},      {"x", kRead, false, false, false, true},
    {"t", kRead, false, false, false, true},     {"R", kRead, false, false, false, true},
    {"RB", kRead, false, false, false, true},    {"rbmt+", kRead, false, false, false, true},
    {"b+r", kRead, false, false, false, true},
};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];
constexpr size_t kAcceptedModes = 21; // the first 21 entries

// ---- the session under test -----------------------------------------------

struct Harness {
    FuzzedDataProvider& in;
    std::string path;

    // What persists between sessions.
    ByteModel file;          // the file's bytes
    int64_t fileLength = -1; // -1: no file
    ByteModel image;         // the memory image the designator holds
    uint8_t designator[kDesignatorSize] = {0, 'm'};
    BlockHandle hostBlock = 0; // the block the designator holds, if any
    int64_t imageLength = 0;
    bool pending = false;    // the library's lfPending, as the model sees it

    // The open session.
    StreamContext streams{}; // each input starts from fresh shared values
    Stream* stream = nullptr;
    Kind kind = Kind::File;
    ModeCase mode{};
    int fd = -1;
    int64_t baseOffset = 0, position = 0, length = 0;
    // Memory streams: whether a block is held, and the bytes a write may fill
    // without growing it.
    bool hasBlock = false, handedOver = false, discard = false, limited = false;
    int64_t room = 0, capacity = 0;
    int32_t budget = 0;
    ByteModel* bytes = nullptr;
    // File and handle streams: the pages handed out this session, and
    // whether a memory limit may have refused a block.
    ResidentModel resident{kPage, static_cast<size_t>(kResidentPageBudget)};
    bool refusedBlocks = false;

    Harness(FuzzedDataProvider& provider, std::string p) : in(provider), path(std::move(p)) {}

    [[noreturn]] void fail(const char* what, int64_t got, int64_t want) {
        FuzzFail("%s: got %lld, expected %lld (kind %d, mode \"%s\", position %lld, length %lld)",
                 what, static_cast<long long>(got), static_cast<long long>(want),
                 static_cast<int>(kind), mode.text, static_cast<long long>(position),
                 static_cast<long long>(length));
    }
    void expect(const char* what, int64_t got, int64_t want) {
        if (got != want) fail(what, got, want);
    }

    bool readable() const { return mode.access != kWrite; }
    bool writable() const { return mode.access != kRead; }
    bool memory() const { return kind == Kind::Memory; }

    std::vector<uint8_t> content(size_t n) { return ScriptBytes(n, in.ConsumeIntegral<uint32_t>()); }

    size_t smallSize() {
        switch (in.ConsumeIntegralInRange(0, 29)) {
        case 0: case 1: case 2: return 0;
        case 3: return in.ConsumeIntegralInRange<size_t>(32000, 140000);
        case 4: case 5: case 6: return in.ConsumeIntegralInRange<size_t>(1, 8192);
        default: return in.ConsumeIntegralInRange<size_t>(1, 300);
        }
    }

    // ---- open ----

    void writeFile(const std::vector<uint8_t>& v) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) FuzzFail("cannot write %s", path.c_str());
        if (!v.empty()) std::fwrite(v.data(), 1, v.size(), f);
        std::fclose(f);
        file.Clear();
        file.SetRange(0, v.data(), v.size());
        fileLength = static_cast<int64_t>(v.size());
    }

    void freshImage(size_t n) {
        releaseHostBlock();
        image.Clear();
        imageLength = 0;
        std::memset(designator + 2, 0, sizeof designator - 2);
        if (!n) return;
        std::vector<uint8_t> v = content(n);
        uint32_t spare = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 70000);
        hostBlock = GlobalAlloc(GHND, static_cast<uint32_t>(n + spare));
        if (!hostBlock) FuzzFail("no block for the image");
        std::memcpy(GlobalLock(hostBlock), v.data(), n);
        GlobalUnlock(hostBlock);
        image.SetRange(0, v.data(), n);
        imageLength = static_cast<int64_t>(n);
        putLe(kDesignatorData, MakeFarPtr(hostBlock, 0));
        putLe(kDesignatorLength, static_cast<uint32_t>(n));
    }

    void putLe(int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) designator[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t getLe(int at) const {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | designator[at + i];
        return v;
    }

    void releaseHostBlock() {
        if (hostBlock) GlobalFree(hostBlock);
        hostBlock = 0;
    }

    // A designator the library must refuse, which it must leave untouched.
    void openBadDesignator() {
        freshImage(in.ConsumeIntegralInRange<size_t>(1, 100));
        uint8_t saved[kDesignatorSize];
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: putLe(kDesignatorLength, GlobalSize(hostBlock) + 1); break;
        case 1: putLe(kDesignatorData, MakeFarPtr(hostBlock, 1)); break;
        default: putLe(kDesignatorData, MakeFarPtr(static_cast<uint16_t>(hostBlock ^ 0x0100), 0)); break;
        }
        std::memcpy(saved, designator, sizeof saved);
        Stream* s = StreamOpen(&streams, designator, "rbm");
        if (s) FuzzFail("a bad designator was accepted");
        if (std::memcmp(saved, designator, sizeof saved) != 0) FuzzFail("a refused designator was changed");
        freshImage(0);
    }

    void open() {
        const bool standard = in.ConsumeBool();
        PlatformSetStandardMode(standard);
        budget = standard ? 1024000 : 65536000;
        limited = false;
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: case 1: case 2: case 3: kind = Kind::File; break;
        case 4: kind = Kind::Handle; break;
        case 5: openBadDesignator(); [[fallthrough]];
        default: kind = Kind::Memory; break;
        }
        resident.Reset();
        refusedBlocks = false;
        if (kind == Kind::File) openFile();
        else if (kind == Kind::Handle) openHandle();
        else openMemory();
        if (stream) expect("memoryBudget", streams.memoryBudget, budget);
    }

    void openFile() {
        if (in.ConsumeIntegralInRange(0, 3) == 0 || fileLength < 0) {
            if (in.ConsumeBool()) {
                std::remove(path.c_str());
                file.Clear();
                fileLength = -1;
            } else {
                writeFile(content(smallSize()));
            }
        }
        mode = kModes[in.ConsumeIntegralInRange<size_t>(0, kModeCount - 1)];
        stream = StreamOpen(&streams, path.c_str(), mode.text);
        const bool creates = mode.truncate || mode.append;
        bool opens = !mode.refused && (fileLength >= 0 || creates);
        expect("file stream opened", stream != nullptr, opens);
        if (!stream) return;
        if (fileLength < 0 || mode.truncate) {
            file.Clear();
            fileLength = 0;
        }
        bytes = &file;
        baseOffset = 0;
        position = 0;
        length = fileLength;
    }

    void openHandle() {
        if (fileLength < 0) writeFile(content(smallSize()));
        mode = {"(handle)", kReadWrite, false, false, false, false};
        fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) FuzzFail("cannot open %s", path.c_str());
        HandleStreamSpec spec{static_cast<int16_t>(fd), 0};
        int variant = in.ConsumeIntegralInRange(0, 7);
        if (variant == 0) spec.handle = 0;
        if (variant == 1) spec.handle = -1;
        if (variant > 1) spec.baseOffset = in.ConsumeIntegralInRange<int32_t>(
            0, static_cast<int32_t>(std::min<int64_t>(fileLength + 100, INT32_MAX)));
        stream = StreamOpen(&streams, &spec, nullptr);
        expect("handle stream opened", stream != nullptr, variant > 1);
        if (!stream) {
            ::close(fd);
            fd = -1;
            return;
        }
        bytes = &file;
        baseOffset = spec.baseOffset;
        position = baseOffset;
        length = fileLength;
    }

    void openMemory() {
        // The image handed back by the last memory session, or a new one.
        if (in.ConsumeIntegralInRange(0, 2) == 0 || (!hostBlock && imageLength)) freshImage(smallSize());
        mode = kModes[in.ConsumeIntegralInRange<size_t>(0, kAcceptedModes - 1)];
        std::string text = std::string(mode.text) + "m";
        discard = in.ConsumeBool();
        designator[kDesignatorDiscard] = discard;
        designator[kDesignatorDiscard + 1] = 0;
        stream = StreamOpen(&streams, designator, text.c_str());
        expect("memory stream opened", stream != nullptr, text.size() <= 4);
        if (!stream) return;
        expect("designator data while open", getLe(kDesignatorData), 0);
        bytes = &image;
        baseOffset = 0;
        position = 0;
        length = imageLength;
        handedOver = hasBlock = hostBlock != 0;
        capacity = std::max<int64_t>(length, kPage);
        room = hasBlock ? std::min<int64_t>(capacity, GlobalSize(hostBlock)) : 0;
        hostBlock = 0; // the stream's until close
    }

    // ---- close ----

    void close() {
        if (!stream) return;
        checkResident(true);
        PlatformFailAllocationsAbove(0);
        expect("StreamClose", StreamClose(stream), 0);
        stream = nullptr;
        if (memory()) closeMemory();
        else closeFile();
    }

    void closeFile() {
        fileLength = std::max(fileLength, writtenEnd);
        writtenEnd = 0;
        if (kind == Kind::Handle) {
            expect("caller's descriptor still open", fcntl(fd, F_GETFD) != -1, 1);
            ::close(fd);
            fd = -1;
        }
        int f = ::open(path.c_str(), O_RDONLY);
        if (f < 0) FuzzFail("the file is gone");
        int64_t size = lseek(f, 0, SEEK_END);
        expect("file length after close", size, fileLength);
        static std::vector<uint8_t> buffer(1 << 20);
        for (int64_t at = 0; at < size; at += static_cast<int64_t>(buffer.size())) {
            int64_t n = std::min<int64_t>(size - at, static_cast<int64_t>(buffer.size()));
            // A window the model never wrote must be zeros; a hole of the
            // file certainly is.
            if (!file.AnyIn(at, n) && lseek(f, at, SEEK_DATA) >= at + n) continue;
            if (pread(f, buffer.data(), static_cast<size_t>(n), at) != n) FuzzFail("cannot read the file back");
            compare("file byte", buffer.data(), at, n, file);
        }
        ::close(f);
    }

    void closeMemory() {
        FarPtr data = getLe(kDesignatorData);
        int64_t size = static_cast<int32_t>(getLe(kDesignatorLength));
        expect("designator size after close", size, length);
        imageLength = length;
        if (handedOver && discard) {
            expect("designator data after a discarding close", data, 0);
            image.Clear();
            imageLength = 0;
            putLe(kDesignatorLength, 0);
            return;
        }
        if (!data) {
            // Only a stream that never held a block hands back none.
            if (hasBlock) FuzzFail("the designator got no block back");
            if (length) FuzzFail("no block, but a length of %lld", static_cast<long long>(length));
            return;
        }
        hostBlock = FarSelector(data);
        if (FarOffset(data) != 0 || !GlobalLock(hostBlock)) FuzzFail("the designator names no block");
        GlobalUnlock(hostBlock);
        if (GlobalSize(hostBlock) < static_cast<uint64_t>(length)) FuzzFail("the block is smaller than the length");
        compare("image byte", static_cast<uint8_t*>(GlobalLock(hostBlock)), 0, length, image);
        GlobalUnlock(hostBlock);
    }

    void compare(const char* what, const uint8_t* got, int64_t at, int64_t n, const ByteModel& model) {
        int64_t bad = model.FirstMismatch(got, at, n);
        if (bad >= 0) {
            FuzzFail("%s at %lld: got %d, expected %d (kind %d, mode \"%s\")", what,
                     static_cast<long long>(at + bad), got[bad], model.Get(at + bad),
                     static_cast<int>(kind), mode.text);
        }
    }

    // ---- operations ----

    int64_t writtenEnd = 0; // file streams: the end of the bytes stored this session

    int32_t offsetValue() {
        // Far targets are rare: a memory stream there takes a block of tens
        // of megabytes, a file stream a sparse file of a hundred.
        switch (in.ConsumeIntegralInRange(0, 63)) {
        case 0: return in.ConsumeIntegral<int32_t>();
        case 1: // near the limit, in 64 bits: the limit is INT32_MAX itself
            return static_cast<int32_t>(
                std::min<int64_t>(kFileLimit - in.ConsumeIntegralInRange<int32_t>(-10, 200), INT32_MAX));
        case 2: case 3: case 4: case 5: return in.ConsumeIntegralInRange<int32_t>(-400000, 400000);
        case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: return static_cast<int32_t>(kPage) * in.ConsumeIntegralInRange(-4, 4) +
                               in.ConsumeIntegralInRange(-3, 3);
        default: return in.ConsumeIntegralInRange<int32_t>(-300, 300);
        }
    }

    void seek() {
        int16_t origin = static_cast<int16_t>(in.ConsumeIntegralInRange(-1, 3));
        int32_t offset = offsetValue();
        int64_t base = origin == 2 ? length : origin == 1 ? position : baseOffset;
        int64_t target = base + offset;
        int16_t result = StreamSeek(stream, offset, origin);
        if (target < 0 || target > INT32_MAX) {
            expect("seek refused", result, -1);
        } else {
            position = target;
            bool refused = !memory() && !writable() && target > length;
            expect("seek", result, refused ? -1 : 0);
        }
        expect("tell after seek", StreamTell(stream), position - baseOffset);
    }

    uint16_t elementSize() {
        switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: return 0;
        case 1: return in.ConsumeIntegral<uint16_t>();
        case 2: case 3: return in.ConsumeIntegralInRange<uint16_t>(2, 8);
        default: return 1;
        }
    }

    int32_t elementCount(uint16_t size) {
        if (in.ConsumeIntegralInRange(0, 31) == 0) return -in.ConsumeIntegralInRange(1, 5);
        int64_t bytes = static_cast<int64_t>(smallSize());
        return static_cast<int32_t>(size ? bytes / size : bytes);
    }

    void read() {
        uint16_t size = elementSize();
        int32_t count = elementCount(size);
        int64_t wanted = count > 0 ? int64_t{size} * count : 0;
        std::vector<uint8_t> buffer(static_cast<size_t>(wanted) + 8, 0xEE);
        int32_t result = StreamRead(buffer.data(), size, count, stream);
        if (size == 0) return expect("read of size 0", result, 0);
        if (!readable()) return expect("read on a write-only stream", result, -1);
        if (count < 0) return expect("read of a negative count", result, -1);

        int64_t end = memory() ? (hasBlock ? length : 0) : std::min(length, kFileLimit);
        ReadCheck check;
        CheckRead(*bytes, buffer.data(), position, end, wanted, mode.textMode, &check);
        const int64_t delivered = check.delivered, at = position + check.consumed;
        if (check.mismatch >= 0)
            fail("byte read", buffer[static_cast<size_t>(check.mismatch)], check.mismatch);
        expect("read", result, delivered / size);
        if (!memory() && wanted > 0) {
            resident.Touch(position, check.consumed);
            // A read that stops short exactly at a page's end looks at the
            // next page before it finds the end there.
            if (check.consumed > 0 && delivered < wanted && at % kPage == 0) resident.Touch(at, 0);
        }
        if (buffer[static_cast<size_t>(delivered)] != 0xEE) fail("byte past the delivered ones", buffer[delivered], 0xEE);
        position = at;
        expect("tell after read", StreamTell(stream), position - baseOffset);
    }

    void write() {
        uint16_t size = elementSize();
        int32_t count = elementCount(size);
        if (count < 0) count = 0;
        std::vector<uint8_t> source = content(static_cast<size_t>(int64_t{size} * count));
        int32_t result = StreamWrite(source.data(), size, count, stream);
        if (size == 0) return expect("write of size 0", result, 0);
        if (!writable()) return expect("write on a read-only stream", result, -1);
        if (mode.append) position = length;
        if (source.empty()) {
            expect("write of nothing", result, 0);
        } else if (memory()) {
            writeMemory(source, size, result);
        } else {
            writeFile(source, size, result);
        }
        expect("tell after write", StreamTell(stream), position - baseOffset);
    }

    // A run of one-byte writes, the GIF writer's way, with a seek now and
    // then: the one-byte path must keep the same bytes and dirty ranges as
    // the general one.
    void putBytes() {
        const int n = in.ConsumeIntegralInRange(1, 400);
        std::vector<uint8_t> bytes = content(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (in.ConsumeIntegralInRange(0, 63) == 0) seek();
            int32_t result = StreamWrite(&bytes[static_cast<size_t>(i)], 1, 1, stream);
            if (!writable()) return expect("one-byte write on a read-only stream", result, -1);
            if (mode.append) position = length;
            const std::vector<uint8_t> one{bytes[static_cast<size_t>(i)]};
            if (memory()) writeMemory(one, 1, result);
            else writeFile(one, 1, result);
        }
        expect("tell after one-byte writes", StreamTell(stream), position - baseOffset);
    }

    std::vector<uint8_t> stored(const std::vector<uint8_t>& source, std::vector<size_t>* sourceEnd) {
        if (mode.textMode) return ExpandText(source, pending, sourceEnd);
        for (size_t i = 0; i < source.size(); ++i) sourceEnd->push_back(i + 1);
        return source;
    }

    void writeFile(const std::vector<uint8_t>& source, uint16_t size, int32_t result) {
        std::vector<size_t> sourceEnd;
        std::vector<uint8_t> out = stored(source, &sourceEnd);
        int64_t fits = std::clamp<int64_t>(kFileLimit - position, 0, static_cast<int64_t>(out.size()));
        size_t taken = 0;
        while (taken < source.size() && sourceEnd[taken] <= static_cast<size_t>(fits)) ++taken;
        bytes->SetRange(position, out.data(), static_cast<size_t>(fits));
        if (fits > 0) resident.Touch(position, fits);
        if (fits > 0) {
            // An unfinished write leaves the CR of a line end without its LF.
            if (mode.textMode)
                pending = taken < source.size() &&
                          (taken == 0 ? 0 : sourceEnd[taken - 1]) + 1 == static_cast<size_t>(fits);
            writtenEnd = std::max(writtenEnd, position + fits);
        }
        position += fits;
        length = std::max(length, position);
        expect("write", result, static_cast<int64_t>(taken) / size);
    }

    void writeMemory(const std::vector<uint8_t>& source, uint16_t size, int32_t result) {
        int64_t lineFeeds = 0;
        if (mode.textMode)
            for (uint8_t b : source) lineFeeds += b == LF;
        int64_t need = position + static_cast<int64_t>(source.size()) + lineFeeds;
        bool grows = !hasBlock || need > room;
        int64_t newCapacity = std::max<int64_t>((need / kGrowthStep) * kGrowthStep + kGrowthStep - 1, capacity);
        bool overBudget = (!hasBlock && capacity >= budget) || (need > room && newCapacity >= budget);
        if (result == -1) {
            // Refused: nothing stored. Allowed only past the budget, or when
            // a block had to be had under a memory limit.
            if (!overBudget && !(limited && grows)) fail("memory write refused", -1, source.size() / size);
            // The first block may have been created before the growth was
            // refused; the stream's own record says.
            hasBlock = stream->pages->data != nullptr;
            room = std::min(stream->pageSize, stream->blockSize);
            capacity = stream->pageSize;
            return;
        }
        if (overBudget) fail("memory write past the budget", result, -1);
        if (!hasBlock) {
            hasBlock = true;
            room = capacity;
        }
        if (need > room) room = capacity = newCapacity;
        std::vector<size_t> sourceEnd;
        std::vector<uint8_t> out = stored(source, &sourceEnd);
        bytes->SetRange(position, out.data(), out.size());
        if (mode.textMode) pending = false;
        position += static_cast<int64_t>(out.size());
        length = std::max(length, position);
        expect("memory write", result, static_cast<int64_t>(source.size()) / size);
    }

    // A memory limit: file streams keep room for one more page, so every
    // transfer still completes by eviction; memory streams may be refused.
    void limit() {
        if (memory()) {
            PlatformFailAllocationsAbove(PlatformLiveBytes() + in.ConsumeIntegralInRange<uint64_t>(1, 200000));
            limited = true;
        } else {
            PlatformFailAllocationsAbove(PlatformLiveBytes() + kPage * in.ConsumeIntegralInRange(1, 3));
            refusedBlocks = true;
        }
    }

    void unlimit() {
        PlatformFailAllocationsAbove(0);
        limited = false;
    }

    // The stream's own account of its blocks against the model: the resident
    // list names exactly the pages that hold a block, never more than the
    // budget, and as many as the model says while no block was refused.
    // The walk over every page record is made at close, and after each
    // operation while the array is short (a seek far out makes it long).
    void checkResident(bool everyPage = false) {
        if (!stream || memory()) return;
        const int32_t count = stream->residentCount;
        if (count < 0 || count > kResidentPageBudget) fail("resident pages", count, kResidentPageBudget);
        if (everyPage || stream->pageCount <= 256) {
            int32_t withBlock = 0;
            for (int32_t i = 0; i < stream->pageCount; ++i) withBlock += stream->pages[i].data != nullptr;
            expect("pages with a block", withBlock, count);
        }
        for (int32_t i = 0; i < count; ++i) {
            const int32_t page = stream->resident[i];
            if (page < 0 || page >= stream->pageCount || !stream->pages[page].data)
                fail("resident entry without a block", page, i);
            for (int32_t k = 0; k < i; ++k)
                if (stream->resident[k] == page) fail("resident entry twice", page, k);
        }
        if (!refusedBlocks) expect("resident pages (model)", count, static_cast<int64_t>(resident.Expected()));
    }

    // Rows read from the end backwards, as a conversion reads a bitmap: far
    // more pages than the budget go through the cache, each row from the
    // block of a page evicted a moment before.
    void rows() {
        if (!readable()) return;
        const int64_t row = in.ConsumeIntegralInRange<int64_t>(1, 40000);
        const int64_t end = memory() ? (hasBlock ? length : 0) : std::min(length, kFileLimit);
        int64_t at = end - in.ConsumeIntegralInRange<int64_t>(0, 3);
        std::vector<uint8_t> buffer(static_cast<size_t>(row) + 8);
        for (int n = in.ConsumeIntegralInRange(1, 40); n > 0 && at - row >= baseOffset; --n) {
            at -= row;
            expect("seek to a row", StreamSeek(stream, static_cast<int32_t>(at - baseOffset), 0), 0);
            position = at;
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            const int32_t result = StreamRead(buffer.data(), 1, static_cast<int32_t>(row), stream);
            ReadCheck check;
            CheckRead(*bytes, buffer.data(), position, end, row, mode.textMode, &check);
            if (check.mismatch >= 0) fail("row byte", buffer[static_cast<size_t>(check.mismatch)], check.mismatch);
            expect("row read", result, check.delivered);
            if (!memory()) {
                resident.Touch(position, check.consumed);
                const int64_t after = position + check.consumed;
                if (check.consumed > 0 && check.delivered < row && after % kPage == 0) resident.Touch(after, 0);
            }
            position += check.consumed;
        }
        expect("tell after rows", StreamTell(stream), position - baseOffset);
    }

    // A write over many pages at once: past the budget, each page takes the
    // block of one written a moment before, which goes back to the file.
    void longWrite() {
        if (!writable()) return;
        const size_t n = static_cast<size_t>(kPage) * in.ConsumeIntegralInRange<size_t>(kResidentPageBudget + 1, kResidentPageBudget + 3) +
                         in.ConsumeIntegralInRange<size_t>(0, 5000);
        std::vector<uint8_t> source = content(n);
        const int32_t result = StreamWrite(source.data(), 1, static_cast<int32_t>(n), stream);
        if (mode.append) position = length;
        if (memory()) writeMemory(source, 1, result);
        else writeFile(source, 1, result);
        expect("tell after a long write", StreamTell(stream), position - baseOffset);
    }

    void run() {
        open();
        for (int ops = 0; ops < 200 && in.remaining_bytes() > 0; ++ops) {
            if (!stream) {
                open();
                continue;
            }
            switch (in.ConsumeIntegralInRange(0, 17)) {
            case 0: case 1: case 2: seek(); break;
            case 3: case 4: case 5: case 6: read(); break;
            case 7: case 8: case 9: case 10: write(); break;
            case 11: expect("tell", StreamTell(stream), position - baseOffset); break;
            case 12: limit(); break;
            case 13: unlimit(); break;
            case 14: case 15: putBytes(); break;
            case 17: // 16 and 17 closed the stream before these operations came;
                     // scripts recorded then replay as they were
                switch (in.ConsumeIntegralInRange(0, 3)) {
                case 0: rows(); break;
                case 1: longWrite(); break;
                default: close(); break;
                }
                break;
            default: close(); break;
            }
            checkResident();
        }
        close();
    }
};

struct Folder {
    std::string dir, path;
    Folder() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/qtxogif-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) FuzzFail("cannot make a working folder in %s", base);
        dir = tmpl;
        path = dir + "/stream.bin";
    }
    ~Folder() {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    std::remove(folder.path.c_str());
    const LiveCounts start;
    {
        FuzzedDataProvider provider(data, size);
        Harness h(provider, folder.path);
        h.run();
        h.releaseHostBlock();
    }
    PlatformResetFaults();
    start.Check("a stream script");
    return 0;
}
