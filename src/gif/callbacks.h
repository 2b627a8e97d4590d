// The encoder's two callbacks. The core is a template over two objects: a
// span source (Next gives a run of pixels, see LzwCompressWith), and a sink
// (operator()(value) takes one byte, and Write, where it has one, takes a run
// of bytes); both are known at compile time and inlined.
//
// Free.
#pragma once

#include <cstdint>

namespace qtx {

// A run of bytes to a sink: through its Write where it has one, which must
// act as the bytes offered one at a time would (stop at the first failing
// byte, with its code, the bytes before it taken), else a byte at a time.
template <class Sink>
inline int16_t SinkWrite(Sink& sink, const uint8_t* bytes, int count) {
    if constexpr (requires { sink.Write(bytes, count); }) {
        return sink.Write(bytes, count);
    } else {
        for (int i = 0; i < count; ++i) {
            if (int16_t status = sink(bytes[i])) return status;
        }
        return 0;
    }
}

} // namespace qtx
