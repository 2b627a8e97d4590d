/*
 * Runs the encoder template with one fixed source and sink type.
 */
#include "gif/gif.h"

namespace qtx {

int16_t GifEncodeImage(GifEncoderState& encoder, const GifImage& image, GifRuntimeSource source,
                       GifRuntimeSink sink) {
    // Source and sink are passed on by value.
    return GifEncodeImageThrough(encoder, image, source, sink);
}

} // namespace qtx
