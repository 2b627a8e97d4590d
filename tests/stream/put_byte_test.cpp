// The one-byte write shortcut must leave a stream exactly as the general
// write path does: same bytes, positions, lengths, dirty ranges and stamps.
#include <cstring>
#include <random>

#include "stream_fixture.h"

namespace {

constexpr int32_t P = kStreamPageSize;

// hasMemory replaces the data pointer, since addresses may differ between two runs that behave
// alike.
struct PageState {
    int32_t offset, dirtyStart, dirtyLength;
    uint32_t stamp;
    bool hasMemory;
    bool operator==(const PageState&) const = default;
};

struct Snapshot {
    int32_t result, position, length, pageSize;
    uint32_t clock;
    std::vector<PageState> pages;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const Stream* s, int32_t result) {
    Snapshot snap{result, s->position, s->length, s->pageSize, s->context->accessClock, {}};
    // With the memory bit set in the handle only pages[0] is compared; otherwise every page record
    // is.
    int16_t count = (s->handle & kMemoryStreamHandle) ? 1 : s->pageCount;
    for (int16_t i = 0; i < count; ++i) {
        const StreamPage& p = s->pages[i];
        // With a dirty length of 0 the start means nothing, so it is recorded as 0; a leftover
        // start cannot make two equal pages differ.
        snap.pages.push_back({p.offset, p.dirtyLength ? p.dirtyStart : 0, p.dirtyLength, p.stamp, p.data != nullptr});
    }
    return snap;
}

struct Op {
    int32_t seekTo; // -1: no seek
    int32_t count;  // bytes written from the script's data
};

class PutByteMatchesGeneralPath : public StreamTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Runs the script on a new stream; one-byte writes go through StreamPutByte
    // or through the general path.
    std::vector<Snapshot> Run(const std::vector<Op>& script, bool shortcut, std::vector<uint8_t>* bytes) {
        bool memory = std::strchr(GetParam(), 'm') != nullptr;
        uint8_t designator[kDesignatorSize] = {0, 'm'};
        std::string path = Path(shortcut ? "a.bin" : "b.bin");
        // Stamps are compared too, so both runs must begin from the same clock.
        streams.accessClock = 1000;
        Stream* s = memory ? StreamOpen(&streams, designator, GetParam()) : StreamOpen(&streams, path.c_str(), GetParam());
        EXPECT_NE(s, nullptr);
        if (!s) return {};
        // Set after the open, so the allowance counts from what the stream already holds. Seeks
        // reach into a sixth page while a file stream has room for three blocks, which makes pages
        // give theirs up during the script.
        PlatformFailAllocationsAbove(PlatformLiveBytes() + 3 * P + (memory ? 200000 : 0));
        auto data = Pattern(200000, 1);
        std::vector<Snapshot> snaps;
        size_t from = 0;
        for (const Op& op : script) {
            if (op.seekTo >= 0) StreamSeek(s, op.seekTo, 0);
            int32_t result;
            if (op.count == 1) {
                result = shortcut ? StreamPutByte(s, data[from]) : StreamWriteElements(&data[from], 1, 1, s);
            } else {
                result = StreamWriteBytes(s, &data[from], op.count);
            }
            // Advances even if a write fails, so both runs keep feeding the same bytes. from stays
            // below 100000 and a count is at most 40000, so data is never overrun; 90000 + 30000
            // continues at 20000.
            from = (from + static_cast<size_t>(op.count)) % 100000;
            snaps.push_back(Take(s, result));
        }
        PlatformResetFaults();
        StreamSeek(s, 0, 0);
        bytes->assign(static_cast<size_t>(s->length), 0);
        bool readable = (s->flags & SF_READWRITE) != 0;
        if (readable) StreamRead(bytes->data(), 1, s->length, s);
        EXPECT_EQ(StreamClose(s), 0);
        if (memory) {
            uint32_t far;
            std::memcpy(&far, designator + kDesignatorData, 4);
            // A write-only memory stream cannot be read back, so its bytes come from the block
            // named in the designator, copied before GlobalFree releases it.
            if (!readable) {
                int32_t length;
                std::memcpy(&length, designator + kDesignatorLength, 4);
                auto* block = static_cast<uint8_t*>(FarToPointer(far));
                bytes->assign(block, block + length);
            }
            GlobalFree(FarSelector(far));
        } else {
            *bytes = ReadFile(path);
        }
        return snaps;
    }
};

TEST_P(PutByteMatchesGeneralPath, OverAScriptOfSeeksAndWrites) {
    std::mt19937 random(7);
    std::vector<Op> script;
    for (int i = 0; i < 20000; ++i) {
        int32_t seek = -1;
        // Of 100 values, two seek anywhere, two seek to a page's last byte and one writes up to
        // 40000 bytes; the rest write one byte where the last step ended. After a seek to P - 1,
        // one byte fills page 0 and the next must begin page 1.
        int kind = static_cast<int>(random() % 100);
        if (kind < 2) seek = static_cast<int32_t>(random() % (6 * P)); // anywhere, past the end too
        else if (kind < 4) seek = P * static_cast<int32_t>(1 + random() % 5) - 1; // a page's last byte
        script.push_back({seek, kind == 99 ? static_cast<int32_t>(1 + random() % 40000) : 1});
    }
    std::vector<uint8_t> viaShortcut, viaGeneral;
    auto a = Run(script, true, &viaShortcut);
    auto b = Run(script, false, &viaGeneral);
    ASSERT_EQ(a.size(), b.size());
    // Comparing after each step names the first operation where the paths part, which the final
    // bytes alone could not show.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i] == b[i]) << "after step " << i;
    EXPECT_TRUE(viaShortcut == viaGeneral);
    EXPECT_GT(viaShortcut.size(), static_cast<size_t>(3 * P));
}

// A file and a memory stream, each both readable and write-only. Names use the index because '+'
// is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Modes, PutByteMatchesGeneralPath, ::testing::Values("wb+", "wb", "wbm", "w+bm"),
                         [](const auto& info) { return "n" + std::to_string(info.index); });

TEST_F(StreamTest, PutByteFollowsTheModeRules) {
    std::string path = Path("m.bin");
    WriteFile(path, {'a', 'b'});
    Stream* ro = StreamOpen(&streams, path.c_str(), "rb");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(StreamPutByte(ro, 'x'), -1);
    EXPECT_EQ(StreamClose(ro), 0);

    Stream* app = StreamOpen(&streams, path.c_str(), "ab");
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(StreamPutByte(app, 'c'), 1);
    ASSERT_EQ(StreamSeek(app, 0, 0), 0);
    ASSERT_EQ(StreamPutByte(app, 'd'), 1); // still at the end
    EXPECT_EQ(StreamClose(app), 0);

    Stream* text = StreamOpen(&streams, path.c_str(), "r+t");
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(StreamSeek(text, 0, 2), 0);
    // lfPending belongs to the shared context, not to this stream, so it is set to a known value
    // first. Each '\n' then becomes two bytes but counts as 1: from the end at 4 the position goes
    // to 6 and 8.
    streams.lfPending = 0;
    ASSERT_EQ(StreamPutByte(text, '\n'), 1);
    ASSERT_EQ(StreamPutByte(text, '\n'), 1);
    EXPECT_EQ(text->position, 8);
    EXPECT_EQ(StreamClose(text), 0);
    EXPECT_EQ(ReadFile(path), (std::vector<uint8_t>{'a', 'b', 'c', 'd', '\r', '\n', '\r', '\n'}));
}

} // namespace
