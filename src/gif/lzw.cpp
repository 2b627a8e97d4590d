#include "gif/lzw.h"

#include "platform/platform.h"

namespace qtx {

int16_t LzwAcquire(GifEncoderState& st, size_t dictionaryBytes) {
    st.shadow = nullptr;
    st.dictionary = nullptr;
    // The shadow's block comes from the global heap, as the table's did.
    const BlockHandle handle = GlobalAlloc(GHND, kLzwTableBytes);
    if (!handle) return QTX_ERR_NO_MEMORY;
    st.shadow = static_cast<uint8_t*>(GlobalLock(handle));
    if (!st.shadow) {
        GlobalFree(handle);
        return QTX_ERR_NO_MEMORY;
    }
    // The dictionary is a heap record, so that the fault hooks reach it too.
    st.dictionary = HeapAllocZeroed(dictionaryBytes);
    if (!st.dictionary) {
        LzwRelease(st);
        return QTX_ERR_NO_MEMORY;
    }
    return 0;
}

void LzwRelease(GifEncoderState& st) {
    HeapFree(st.dictionary);
    st.dictionary = nullptr;
    if (!st.shadow) return;
    const BlockHandle handle = GlobalHandle(st.shadow);
    GlobalUnlock(handle);
    GlobalFree(handle);
    st.shadow = nullptr;
}

} // namespace qtx
