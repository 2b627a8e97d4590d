#include "gif/lzw.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>

namespace qtx {

GifEncoderState gifEncoderState;

namespace {

// The packer as the module-wide state leaves it: the partly filled byte goes
// back into the accumulator.
lzw_detail::Packer LoadPacker() {
    const GifEncoderState& st = gifEncoderState;
    lzw_detail::Packer p{0, st.bitOffset & 7, st.bitOffset};
    p.acc = st.codeBuffer[st.bitOffset >> 3] & ((1u << p.accBits) - 1);
    return p;
}

GifRuntimeSink StateSink() { return GifRuntimeSink{gifEncoderState.byteSink}; }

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

int16_t LzwAcquireTable() {
    BlockHandle handle = GlobalAlloc(GHND, kLzwTableBytes);
    if (!handle) return QTX_ERR_NO_MEMORY;
    void* block = GlobalLock(handle);
    if (!block) {
        GlobalFree(handle);
        return QTX_ERR_NO_MEMORY;
    }
    gifEncoderState.table = static_cast<LzwEntry*>(block);
    return 0;
}

void LzwReleaseTable() {
    if (!gifEncoderState.table) return;
    BlockHandle handle = GlobalHandle(gifEncoderState.table);
    GlobalUnlock(handle);
    GlobalFree(handle);
    gifEncoderState.table = nullptr;
}

void LzwResetTable(int16_t m) {
    GifEncoderState& st = gifEncoderState;
    st.clearCode = static_cast<int16_t>(1 << m);
    st.endCode = static_cast<int16_t>(st.clearCode + 1);
    st.nextCode = static_cast<int16_t>(st.clearCode + 2);
    st.codeBits = static_cast<int16_t>(m + 1);
    st.codeLimit = static_cast<int16_t>(1 << st.codeBits);
    if (!st.table) return;
    ClearCodeFields(reinterpret_cast<uint8_t*>(st.table));
}

int16_t LzwCompress(PixelSource pixelSource, ByteSink byteSink) {
    return LzwCompressWith(GifRuntimeSource{pixelSource}, GifRuntimeSink{byteSink});
}

int16_t LzwPutCode(int16_t code) {
    GifEncoderState& st = gifEncoderState;
    lzw_detail::Packer p = LoadPacker();
    const uint32_t mask = (1u << st.codeBits) - 1;
    int16_t status = lzw_detail::Put(p, st.codeBuffer, StateSink(),
                                     static_cast<uint32_t>(code) & mask, st.codeBits);
    lzw_detail::StoreBytes(p, st.codeBuffer);
    st.bitOffset = static_cast<int16_t>(p.bitOffset);
    return status;
}

int16_t GifWriteSubBlock(int16_t count) {
    // A Block Size byte counts 0..255; a larger count would not say what follows.
    count = std::clamp<int16_t>(count, 0, kGifMaxSubBlockBytes);
    return lzw_detail::WriteSubBlock(StateSink(), gifEncoderState.codeBuffer, count);
}

int16_t LzwFlushCodes() {
    lzw_detail::Packer p = LoadPacker();
    return lzw_detail::Finish(p, gifEncoderState.codeBuffer, StateSink());
}

} // namespace qtx
