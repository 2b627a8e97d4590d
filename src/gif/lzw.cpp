#include "gif/lzw.h"

#include "platform/platform.h"

#include <cstring>

namespace qtx {

namespace {

// Clearing only the code fields is a strided two-byte store per slot; done
// eight slots (40 bytes, five words) at a time with a mask per word it takes
// a fifth of the stores and leaves prefix and suffix bytes as they were.
constexpr int kSlotsPerGroup = 8;
constexpr int kWordsPerGroup = kSlotsPerGroup * kLzwSlotBytes / 8;

constexpr uint64_t CodeFieldKeepMask(int word) {
    uint64_t keep = ~uint64_t{0};
    for (int slot = 0; slot < kSlotsPerGroup; ++slot) {
        for (int b = 2; b <= 3; ++b) { // the code field's two bytes
            int byte = slot * kLzwSlotBytes + b - word * 8;
            if (byte >= 0 && byte < 8) keep &= ~(uint64_t{0xFF} << (8 * byte));
        }
    }
    return keep;
}

static_assert(kWordsPerGroup == 5);
constexpr uint64_t kKeepMasks[kWordsPerGroup] = {CodeFieldKeepMask(0), CodeFieldKeepMask(1),
                                                  CodeFieldKeepMask(2), CodeFieldKeepMask(3),
                                                  CodeFieldKeepMask(4)};

inline void MaskWord(uint8_t* group, int w) {
    uint64_t word;
    std::memcpy(&word, group + 8 * w, 8);
    word &= kKeepMasks[w];
    std::memcpy(group + 8 * w, &word, 8);
}

void ClearCodeFields(uint8_t* table) {
    constexpr int groups = kLzwTableSlots / kSlotsPerGroup;
    for (int g = 0; g < groups; ++g) {
        uint8_t* group = table + g * kSlotsPerGroup * kLzwSlotBytes;
        MaskWord(group, 0);
        MaskWord(group, 1);
        MaskWord(group, 2);
        MaskWord(group, 3);
        MaskWord(group, 4);
    }
    auto* slots = reinterpret_cast<LzwEntry*>(table);
    for (int i = groups * kSlotsPerGroup; i < kLzwTableSlots; ++i) slots[i].code = 0;
}

} // namespace

int16_t LzwAcquireTable(GifEncoderState& st) {
    BlockHandle handle = GlobalAlloc(GHND, kLzwTableBytes);
    if (!handle) return QTX_ERR_NO_MEMORY;
    void* block = GlobalLock(handle);
    if (!block) {
        GlobalFree(handle);
        return QTX_ERR_NO_MEMORY;
    }
    st.table = static_cast<LzwEntry*>(block);
    return 0;
}

void LzwReleaseTable(GifEncoderState& st) {
    if (!st.table) return;
    BlockHandle handle = GlobalHandle(st.table);
    GlobalUnlock(handle);
    GlobalFree(handle);
    st.table = nullptr;
}

void LzwResetTable(GifEncoderState& st, int16_t m) {
    st.clearCode = static_cast<int16_t>(1 << m);
    st.endCode = static_cast<int16_t>(st.clearCode + 1);
    st.nextCode = static_cast<int16_t>(st.clearCode + 2);
    st.codeBits = static_cast<int16_t>(m + 1);
    st.codeLimit = static_cast<int16_t>(1 << st.codeBits);
    if (!st.table) return;
    ClearCodeFields(reinterpret_cast<uint8_t*>(st.table));
}

int16_t LzwCompress(GifEncoderState& st, uint16_t pixelBits, GifRuntimeSource source, GifRuntimeSink sink) {
    return LzwCompressWith(st, pixelBits, source, sink);
}

} // namespace qtx
