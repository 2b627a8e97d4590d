// LZW compressor: the Table Based Image Data of a GIF87a stream, from the LZW
// Minimum Code Size byte to the Block Terminator.
//
// The codes are those of a 5003-slot hash table probed quadratically, which
// decides which strings are known and which new ones find no slot;
// lzw_dictionary.h reproduces those decisions with a dictionary that answers
// every lookup and a shadow of the slots that is walked only for new strings.
// lzw_encoder.h is the encoder on one thread, lzw_pipeline.h the same on
// four, lzw_packer.h packs the codes into sub-blocks.
//
// Every writer returns 0 or the sink's first non-zero code, and nothing more
// is written after it. All state lives in a GifEncoderState that the caller
// owns, so encodings on different threads, or one inside another, never meet.
//
// Frozen for byte-exactness: the blocks taken for the table, and when
// (tests/robustness/allocation_sweep_test.cpp); the codes as the files below
// say (tests/gif/lzw_differential_test.cpp against tests/gif/lzw_oracle.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gif/callbacks.h"
#include "gif/lzw_encoder.h"
#include "gif/lzw_pipeline.h"
#include "qtxogif.h"

namespace qtx {

// The LZW Minimum Code Size for a bitmap bit count, or 0 for one that the
// compressor does not take.
constexpr int LzwMinimumCodeSize(int bitCount) {
    if (bitCount == 1) return 2; // GIF has no 1-bit code size
    return bitCount >= 2 && bitCount <= 9 ? bitCount : 0;
}

namespace lzw {

// The dictionary for a code size: a direct array while it is small (4096 x
// 2^m codes), a hash above (see the benchmark's dictionary comparison). The
// hash takes 32768 words (128 KB): where nearly every pixel makes a new
// string, a slot taken by another string sends a lookup on, on an
// ill-predicted branch, and at 16384 words that cost noise8 more than
// clearing twice the table at each reset.
template <int m>
struct DictionaryFor {
    using Type = LastExtension<HashDictionary<15>>;
};
template <> struct DictionaryFor<2> { using Type = LastExtension<DirectDictionary<2>>; };
template <> struct DictionaryFor<3> { using Type = LastExtension<DirectDictionary<3>>; };
template <> struct DictionaryFor<4> { using Type = LastExtension<DirectDictionary<4>>; };

// Takes the blocks, writes the size byte, runs the spans through the encoder
// (on four or five threads when st.pipelined asks for it and they can be had), and
// releases the blocks.
template <class Dictionary, class Spans, class Sink>
int16_t CompressUsing(GifEncoderState& st, int m, Spans& spans, Sink sink) {
    if (int16_t status = LzwAcquire(st, Dictionary::kBytes)) return status;
    struct Hold {
        GifEncoderState& st;
        ~Hold() { LzwRelease(st); }
    } hold{st};
    st.giveUps = 0;
    st.resets = 0;
    if (int16_t status = sink(static_cast<int16_t>(m))) return status;
    LzwPacker<Sink> packer(sink);
    if (st.pipelined) {
        int16_t result = 0;
        if (CompressPipelined<Dictionary>(st, m, spans, packer, &result)) return result;
    }
    Encoder<Dictionary, Sink> encoder(st, packer, m);
    if (int16_t status = encoder.Start()) return status;
    return RunSpans(encoder, spans);
}

template <class Spans, class Sink>
int16_t CompressSpans(GifEncoderState& st, int m, Spans& spans, Sink sink) {
    switch (m) {
    case 2: return CompressUsing<DictionaryFor<2>::Type>(st, m, spans, sink);
    case 3: return CompressUsing<DictionaryFor<3>::Type>(st, m, spans, sink);
    case 4: return CompressUsing<DictionaryFor<4>::Type>(st, m, spans, sink);
    default: return CompressUsing<DictionaryFor<8>::Type>(st, m, spans, sink);
    }
}

} // namespace lzw

// Compresses the pixels of source into sink, for pixels of pixelBits bits,
// with its source and sink as objects (see gif/callbacks.h).
// Returns 0, the first failing sink's code, 350 (pixelBits not 1..9), 64 (no
// memory for the tables), or the source's negative failure value. The
// spans' pixels must lie below 2^m (the row sources' do). The blocks are
// released on every path.
template <class Source, class Sink>
int16_t LzwCompressWith(GifEncoderState& st, uint16_t pixelBits, Source source, Sink sink) {
    const int m = LzwMinimumCodeSize(pixelBits);
    if (m == 0) return QTX_ERR_UNSUPPORTED;
    static_assert(lzw::SpanSource<Source>, "the encoder takes its pixels in spans");
    return lzw::CompressSpans(st, m, source, sink);
}

} // namespace qtx
