#include "gif/lzw.h"

#include "platform/platform.h"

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
    for (int i = 0; i < kLzwTableSlots; ++i) st.table[i].code = 0;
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
    if (count < 0 || count > kGifMaxSubBlockBytes) count = 0;
    return lzw_detail::WriteSubBlock(StateSink(), gifEncoderState.codeBuffer, count);
}

int16_t LzwFlushCodes() {
    lzw_detail::Packer p = LoadPacker();
    return lzw_detail::Finish(p, gifEncoderState.codeBuffer, StateSink());
}
