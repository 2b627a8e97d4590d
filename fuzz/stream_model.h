// The plain model that the stream script target checks the stream library
// against: the bytes a stream must hold, and what a text-mode write stores.
// Compiled without coverage instrumentation: its loops are the checker's,
// not the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

// Sparse, so that a write far out costs nothing. A byte nobody wrote (a gap
// left by a seek past the end) is zero.
class ByteModel {
public:
    static constexpr int64_t kChunk = 4096;
    void Set(int64_t at, uint8_t value);
    void SetRange(int64_t at, const uint8_t* values, size_t n);
    uint8_t Get(int64_t at) const;
    void Clear();
    // Whether any byte in [at, at + n) was ever set.
    bool AnyIn(int64_t at, int64_t n) const;
    // The first of n bytes at `at` that differs from the model, or -1.
    int64_t FirstMismatch(const uint8_t* got, int64_t at, int64_t n) const;

private:
    struct Chunk {
        std::array<uint8_t, kChunk> value{};
    };
    const Chunk* find(int64_t index) const;
    Chunk& chunk(int64_t index);
    std::unordered_map<int64_t, std::unique_ptr<Chunk>> chunks_;
    mutable int64_t cachedIndex_ = -1;
    mutable Chunk* cached_ = nullptr;
};

// What a read of up to `wanted` bytes from `at` (stopping at `end`) must
// deliver, compared with what it delivered into got: the bytes delivered,
// the bytes consumed (CRs included in text mode) and the index in got of the
// first wrong byte, or -1.
struct ReadCheck {
    int64_t delivered = 0, consumed = 0, mismatch = -1;
};
void CheckRead(const ByteModel& model, const uint8_t* got, int64_t at, int64_t end, int64_t wanted,
               bool textMode, ReadCheck* result);

// The bytes a text-mode write of source stores: every LF as CR LF, except a
// first LF whose CR an earlier, unfinished write already stored. sourceEnd[i]
// is the number of bytes stored once source[i] is taken.
std::vector<uint8_t> ExpandText(const std::vector<uint8_t>& source, bool pendingBefore,
                                std::vector<size_t>* sourceEnd);

// n bytes from a seed: random bytes, or text with many line ends.
std::vector<uint8_t> ScriptBytes(size_t n, uint32_t seed);

// How many page blocks a file or handle stream holds. Every page the cache
// hands out (for a transfer, or a read that finds the end) gets a block, and
// the blocks stay with the stream up to the resident budget; past it a page
// takes the block of the least recently used one. So while no memory limit
// has refused a block, the stream holds exactly min(pages handed out,
// budget) blocks, and never more than the budget.
class ResidentModel {
public:
    ResidentModel(int64_t pageSize, size_t budget) : pageSize_(pageSize), budget_(budget) {}
    void Reset() { pages_.clear(); }
    // The pages from the one holding `at` to the one holding at + n - 1 (the
    // one holding `at` alone when n is 0).
    void Touch(int64_t at, int64_t n);
    size_t Expected() const { return pages_.size() < budget_ ? pages_.size() : budget_; }
    size_t Budget() const { return budget_; }

private:
    int64_t pageSize_;
    size_t budget_;
    std::set<int64_t> pages_;
};
