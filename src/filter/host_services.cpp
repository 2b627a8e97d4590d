// What a host needs of the platform: global blocks for memory image
// designators, and code addresses for its progress function.
//
// Frozen: what a host sees of the services (tests/filter/api_test.cpp,
// tests/platform/platform_test.cpp).
#include "platform/platform.h"
#include "qtxogif.h"

using namespace qtx;

extern "C" {

QTX_API uint16_t QtxBlockAlloc(uint32_t size) {
    const BlockHandle block = GlobalAlloc(GHND, size);
    if (block && !GlobalLock(block)) {
        GlobalFree(block);
        return 0;
    }
    return block;
}

QTX_API void* QtxBlockAddress(uint16_t block) { return GlobalLock(block); }

QTX_API uint32_t QtxBlockSize(uint16_t block) { return GlobalSize(block); }

QTX_API void QtxBlockFree(uint16_t block) {
    if (GlobalUnlock(block)) GlobalFree(block);
}

QTX_API uint32_t QtxBlockFarPointer(uint16_t block) {
    return GlobalSize(block) ? MakeFarPtr(block, 0) : 0;
}

QTX_API uint16_t QtxBlockFromFarPointer(uint32_t far) {
    if (FarOffset(far) != 0 || GlobalSize(FarSelector(far)) == 0) return 0;
    return FarSelector(far);
}

QTX_API uint32_t QtxRegisterProgress(QtxProgressFn fn, void* context) {
    return IssueCodeAddress(fn, context);
}

QTX_API void QtxUnregisterProgress(uint32_t codeAddress) { ReleaseCodeAddress(codeAddress); }

} // extern "C"
