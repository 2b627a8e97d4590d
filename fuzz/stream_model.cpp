/*
 * Keeps the expected contents of a stream in 4096-byte chunks made on first write, and derives
 * from them what reads, text-mode writes and page use should give. Writes create chunks, while
 * lookups never do and take a missing chunk as zeros. Both go through a one-entry cache of the
 * last chunk found, which even const lookups update, so one model must not be shared between
 * threads unlocked.
 */
#include "stream_model.h"

#include <algorithm>

namespace {
constexpr uint8_t LF = 0x0A, CR = 0x0D;
}

const ByteModel::Chunk* ByteModel::find(int64_t index) const {
    if (index == cachedIndex_) return cached_;
    auto it = chunks_.find(index);
    if (it == chunks_.end()) return nullptr;
    // The pointer outlives a rehash because the map owns each chunk through a unique_ptr. A miss
    // is not cached, so a chunk created later is found.
    cachedIndex_ = index;
    cached_ = it->second.get();
    return cached_;
}

ByteModel::Chunk& ByteModel::chunk(int64_t index) {
    if (index == cachedIndex_) return *cached_;
    auto& p = chunks_[index];
    if (!p) p = std::make_unique<Chunk>();
    cachedIndex_ = index;
    cached_ = p.get();
    return *p;
}

void ByteModel::Set(int64_t at, uint8_t value) {
    Chunk& c = chunk(at / kChunk);
    c.value[at % kChunk] = value;
}

void ByteModel::SetRange(int64_t at, const uint8_t* values, size_t n) {
    for (size_t i = 0; i < n; ++i) Set(at + static_cast<int64_t>(i), values[i]);
}

uint8_t ByteModel::Get(int64_t at) const {
    const Chunk* c = find(at / kChunk);
    return c ? c->value[at % kChunk] : 0;
}

bool ByteModel::AnyIn(int64_t at, int64_t n) const {
    for (int64_t c = at / kChunk; c <= (at + n - 1) / kChunk; ++c)
        if (find(c)) return true;
    return false;
}

void ByteModel::Clear() {
    chunks_.clear();
    // The cache must be reset with the map, or the next lookup could return a freed chunk.
    cachedIndex_ = -1;
    cached_ = nullptr;
}

int64_t ByteModel::FirstMismatch(const uint8_t* got, int64_t at, int64_t n) const {
    int64_t i = 0;
    while (i < n) {
        int64_t p = at + i;
        int64_t inChunk = p % kChunk;
        // Stops at the chunk's end: 10 bytes from 4090 are compared as 6, then 4.
        int64_t run = std::min(n - i, kChunk - inChunk);
        const Chunk* c = find(p / kChunk);
        for (int64_t k = 0; k < run; ++k) {
            uint8_t want = c ? c->value[inChunk + k] : 0;
            if (got[i + k] != want) return i + k;
        }
        i += run;
    }
    return -1;
}

std::vector<uint8_t> ExpandText(const std::vector<uint8_t>& source, bool pendingBefore,
                                std::vector<size_t>* sourceEnd) {
    std::vector<uint8_t> out;
    out.reserve(source.size() * 2);
    for (size_t i = 0; i < source.size(); ++i) {
        // With nothing pending, a, LF, b becomes a, CR, LF, b and sourceEnd gets 1, 3, 4.
        if (source[i] == LF && !(i == 0 && pendingBefore)) out.push_back(CR);
        out.push_back(source[i]);
        sourceEnd->push_back(out.size());
    }
    return out;
}

std::vector<uint8_t> ScriptBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    const bool text = (seed & 3) != 0;
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        uint8_t r = static_cast<uint8_t>(seed >> 24);
        // The LF test comes first, so 35 gives LF, not CR.
        b = !text ? r : r % 5 == 0 ? LF : r % 7 == 0 ? CR : static_cast<uint8_t>('a' + r % 26);
    }
    return v;
}

void CheckRead(const ByteModel& model, const uint8_t* got, int64_t at, int64_t end, int64_t wanted,
               bool textMode, ReadCheck* r) {
    int64_t p = at;
    while (r->delivered < wanted && p < end) {
        uint8_t c = model.Get(p);
        ++p;
        // Skipped CRs count as consumed but not delivered: reading 2 bytes of a, CR, LF consumes
        // 3.
        if (textMode && c == CR) continue;
        if (got[r->delivered] != c && r->mismatch < 0) r->mismatch = r->delivered;
        ++r->delivered;
    }
    r->consumed = p - at;
}

void ResidentModel::Touch(int64_t at, int64_t n) {
    // With 4096-byte pages, 10 bytes from 4090 touch pages 0 and 1.
    const int64_t last = (n > 0 ? at + n - 1 : at) / pageSize_;
    for (int64_t page = at / pageSize_; page <= last; ++page) pages_.insert(page);
}
