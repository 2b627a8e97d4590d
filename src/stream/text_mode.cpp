// Text mode's line ends: LF stored as CR LF, CR dropped on reading.
//
// Frozen: the line ends stored and read (tests/stream/mode_test.cpp,
// transfer_test.cpp).
#include "stream/stream.h"
#include "stream/stream_internal.h"

namespace qtx {

void ExpandLineFeeds(StreamContext* context, uint8_t* destination, const uint8_t* source, int32_t* room) {
    int32_t i = 0;
    int32_t j = 0;
    while (j < *room) {
        uint8_t c = source[i];
        if (c != kLineFeed || (i == 0 && context->lfPending)) {
            destination[j++] = c;
            ++i;
            continue;
        }
        destination[j++] = kCarriageReturn;
        if (j < *room) {
            destination[j++] = kLineFeed;
            ++i;
        } else {
            // No room for the LF: it is taken by the next call, which stores
            // it alone because the CR is already out.
            context->lfPending = 1;
            *room = i;
            return;
        }
    }
    context->lfPending = 0;
    *room = i;
}

int32_t CountLineFeeds(const uint8_t* source, int32_t count) {
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) n += source[i] == kLineFeed;
    return n;
}

void DropCarriageReturns(uint8_t* destination, const uint8_t* source, int32_t* count) {
    int32_t j = 0;
    for (int32_t i = 0; i < *count; ++i) {
        if (source[i] != kCarriageReturn) destination[j++] = source[i];
    }
    *count = j;
}

} // namespace qtx
