// The compressor's blocks (lzw.h). Frozen: the shadow's block is taken where
// the table's was, before the dictionary
// (tests/robustness/allocation_sweep_test.cpp,
// tests/gif/gif_stream_test.cpp).
#include "gif/lzw.h"

#include "platform/block.h"

namespace qtx {

int16_t LzwAcquire(GifEncoderState& st, size_t dictionaryBytes) {
    st.shadow = nullptr;
    st.dictionary = nullptr;
    // The shadow's block comes from the global heap, as the table's did.
    if (!st.shadowBlock.Take(GHND, kLzwTableBytes)) return QTX_ERR_NO_MEMORY;
    st.shadow = st.shadowBlock.Get();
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
    st.shadowBlock.Release();
    st.shadow = nullptr;
}

} // namespace qtx
