// The compressor on several threads, for large images: the same bytes,
// result and progress calls as the one-thread encoder in lzw_encoder.h.
//
// A cycle (Clear Code to Clear Code) starts with an empty table and an empty
// slot shadow, and its code widths follow from the code count alone, so only
// the dictionary is serial:
// - The caller's thread reads the spans into chunks, ahead of the others,
//   packs the checked cycles' codes and writes them, and makes the progress
//   calls that the source kept (RowSpans::DeferCalls): each call only once
//   every code before its pixel is packed, and before any code at or after
//   it, so that a failing sink or a cancel stops where one thread stops.
// - The dictionary thread runs the dictionary over the chunks and records
//   every new string (prefix, pixel, position) of a cycle, assuming that
//   each finds a slot.
// - Shadow threads each take a whole cycle and walk an empty slot shadow
//   over its strings; the first string that finds no slot is marked.
// At a marked give-up the strings after it are wrong: the pipeline stops, the
// caller's thread carries on as the one-thread encoder (dictionary rebuilt
// from the cycle's strings, the shadow as left) to the next Clear Code, and
// the pipeline starts again from there. When the threads do not get their
// cores (their CPU time against the time they were not asleep, measured as
// it runs), when memory for a chunk or a thread cannot be had, the caller's
// thread carries on as the one-thread encoder from the last cycle packed.
// An encoding that started on one thread (joinLater) starts the pipeline at
// a Clear Code once threads can be had.
//
// Waits spin briefly and then sleep until a batch of work is there. Everything is plain data in the
// platform's heap records, so that its fault hooks reach it; nothing
// allocates otherwise, and no exception leaves a thread.
//
// Free: the threads, chunks and waits, so long as the bytes, result and
// progress calls are the one-thread encoder's
// (tests/gif/lzw_differential_test.cpp on the pipeline,
// tests/threads/pipeline_test.cpp, tests/hostile/faults_test.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gif/lzw_encoder.h"
#include "platform/platform.h"

namespace qtx::lzw {

inline constexpr size_t kChunkPixels = 1u << 16;
inline constexpr uint64_t kChunksAhead = 16;  // chunks the caller may read ahead of the dictionary
inline constexpr uint64_t kChunkSlots = 1024; // chunks held at most
inline constexpr size_t kCycleBuffers = 32;
inline constexpr size_t kCycleRecords = 4096; // new strings of one cycle, at most 4095 - 2^m - 1 + 1
// Three shadow threads: each works out its cycle's records from the
// dictionary thread's prefixes before it walks the slots, and on noise, a
// string every pixel, two did not keep up with the dictionary.
inline constexpr int kShadowThreads = 3;
inline constexpr int kPipelineExtraThreads = 1 + kShadowThreads;
// The dictionary thread starts no new cycle this far ahead of the last one
// packed (while one is waiting to be packed): it bounds the chunks held.
inline constexpr uint64_t kPixelsInFlight = uint64_t{8} << 20;
inline constexpr unsigned kSpins = 100;
inline constexpr uint64_t kNoCall = UINT64_MAX;
inline constexpr uint64_t kNone = UINT64_MAX;
// A sleep and its wake cost far more than a stage's work on a cycle, so a
// thread that runs out of work sleeps until a batch of it is there (or
// until the thread that makes it stops making it): a shadow thread until
// this many cycles wait for it (each later than the one before, so that it
// joins only when those do not keep up), the caller until this many
// are checked, the dictionary until this many buffers are free. The
// shadows' batches are large because the dictionary thread rings them, and
// each ring costs it a system call of several microseconds (with 3 and 6, a
// 4096 square photo took about 700 of them, 7% of that thread's time).
inline constexpr uint64_t kShadowBatch[] = {6, 12, 15};
inline constexpr uint64_t kCallerBatch = 8;
inline constexpr uint64_t kDictionaryBatch = 8;
static_assert(sizeof kShadowBatch / sizeof kShadowBatch[0] == size_t{kShadowThreads});
static_assert(kCallerBatch + kShadowBatch[kShadowThreads - 1] + kDictionaryBatch < kCycleBuffers);
// The starvation test: the pipeline's threads must have run for this share
// of the time they were not asleep (waiting for a core counts against it),
// over each window of this much wall time, or over one of the two last
// windows at least; otherwise the rest of the image goes on one thread,
// which would have to share the cores as much. Threads that sleep for want
// of work (a stage that keeps up easily) do not count as starved.
inline constexpr int64_t kWindowNanoseconds = 5'000'000;
inline constexpr int64_t kMinimumShareTimes10 = 7;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline int64_t Nanoseconds(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return 0;
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// One thread's sleep: it spins briefly, then sleeps on a futex of its own
// until another thread rings it, or for at most `timeout` nanoseconds (0:
// no limit). What it waits for is a test of the shared state that the other
// threads can make too: each one that changes what the test reads makes it
// after the change, when the owner sleeps, and rings only when it holds, so
// that a wake is never wasted on too little work. (Asleep() is set before
// the owner's last look, every flag seq_cst: either the owner sees the
// change, or the changer sees it asleep.)
class Doorbell {
public:
    bool Asleep() const { return asleep_.load(std::memory_order_seq_cst); }
    void Ring() {
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    template <class Ready>
    void RingIf(Ready ready) {
        if (Asleep() && ready()) Ring();
    }
    // True when ready, false after the timeout. `soon` is the spin's test
    // (any work at all); `ready` the sleep's. `asleep` runs once the owner
    // counts as asleep, before its last look: the owner's own stop may be
    // what another sleeper waits for.
    template <class Soon, class Ready, class Asleep>
    bool Wait(Soon soon, Ready ready, Asleep asleep, int64_t timeout = 0) {
        for (unsigned spin = 0; spin < kSpins; ++spin) {
            if (soon()) return true;
            Pause();
        }
        for (;;) {
            const uint32_t epoch = epoch_.load(std::memory_order_seq_cst);
            asleep_.store(true, std::memory_order_seq_cst);
            asleep();
            if (ready()) {
                asleep_.store(false, std::memory_order_seq_cst);
                return true;
            }
            timespec limit{timeout / 1'000'000'000, timeout % 1'000'000'000};
            const int64_t since = BeginSleep();
            const long woken = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, epoch,
                                       timeout ? &limit : nullptr, nullptr, 0);
            const bool timedOut = woken != 0 && errno == ETIMEDOUT;
            EndSleep(since);
            asleep_.store(false, std::memory_order_seq_cst);
            if (timedOut || ready()) return ready();
        }
    }

    // The owner's time asleep up to `now` (CLOCK_MONOTONIC), for the
    // starvation test; a thread that has ended counts as asleep since.
    int64_t SleptBy(int64_t now) const {
        for (;;) {
            const uint64_t generation = generation_.load(std::memory_order_seq_cst);
            const int64_t slept = slept_.load(std::memory_order_seq_cst);
            const int64_t since = since_.load(std::memory_order_seq_cst);
            if (generation_.load(std::memory_order_seq_cst) != generation) continue;
            return generation % 2 ? slept + (now - since) : slept;
        }
    }
    void Retire() { BeginSleep(); }

private:
    // An odd generation while asleep, so that SleptBy reads a consistent
    // pair.
    int64_t BeginSleep() {
        const int64_t now = Nanoseconds(CLOCK_MONOTONIC);
        since_.store(now, std::memory_order_seq_cst);
        generation_.fetch_add(1, std::memory_order_seq_cst);
        return now;
    }
    void EndSleep(int64_t since) {
        slept_.fetch_add(Nanoseconds(CLOCK_MONOTONIC) - since, std::memory_order_seq_cst);
        generation_.fetch_add(1, std::memory_order_seq_cst);
    }

    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    std::atomic<uint32_t> epoch_{0};
    std::atomic<bool> asleep_{false};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int64_t> slept_{0};
    std::atomic<int64_t> since_{0};
};

struct Chunk {
    uint64_t start; // position of its first pixel in the image
    size_t count;
    uint8_t pixels[kChunkPixels];
};

// One cycle's new strings, in code order: string r got code 2^m + 2 + r, or
// made the table full (the last of a Full cycle).
struct Cycle {
    enum Kind : uint8_t { Full, End, Stop };
    Kind kind;
    bool started;        // End: a string is pending
    int16_t stopValue;   // Stop: the source's value
    unsigned lastPrefix; // End: the pending string
    size_t count;
    size_t giveUpAt; // the first string that found no slot; kCycleRecords: none
    int checker;     // the shadow thread that checked it
    uint64_t begin;  // where string 0 begins in the image
    uint64_t last;   // where the pixel that made the last string new is (set by its checker)
    unsigned lastPixel; // Full: the pixel that made the last string new
    // String r's prefix, as the dictionary thread stores it: one 16-bit store
    // per string and nothing else to compute or hold in its loop (with the
    // whole record below it took 1.1x the time on photographs and up to
    // 1.3x on noise, the loop alone).
    uint16_t prefix[kCycleRecords];
    // String r: prefix | pixel << 12 | length << 20, its length the distance
    // from the pixel that made string r - 1 new (or from `begin`) to the one
    // that made it new, worked out by the cycle's checker (ExpandRecords)
    // before anyone reads it. A string holds at most one pixel more than the
    // codes assigned in its cycle, below 4092 pixels, so the 12 bits are
    // enough.
    uint32_t record[kCycleRecords];

    static unsigned Prefix(uint32_t record) { return record & 0xFFFu; }
    static unsigned Pixel(uint32_t record) { return (record >> 12) & 0xFFu; }
    static unsigned Length(uint32_t record) { return record >> 20; }
    uint64_t Position(size_t r) const {
        uint64_t at = begin;
        for (size_t i = 0; i <= r; ++i) at += Length(record[i]);
        return at;
    }
};

// The chunks read so far that may still be needed, in image order: held
// ones [first, pushed) in a ring of slots, the one being filled after them.
// Only the caller's thread adds and frees; the dictionary thread reads the
// pushed ones.
struct ChunkStore {
    Chunk** slots = nullptr;
    uint64_t first = 0;
    std::atomic<uint64_t> pushed{0};
    Chunk* filling = nullptr;
    uint64_t total = 0; // pixels read
    std::atomic<bool> done{false};
    int16_t doneValue = -1; // the source's end (-1) or failure, set before done
    static constexpr int kSpares = 32;
    Chunk* spares[kSpares] = {};
    int spareCount = 0;

    Chunk* At(uint64_t index) const {
        return index == pushed.load(std::memory_order_relaxed) ? filling : slots[index % kChunkSlots];
    }
    uint64_t End() const { return pushed.load(std::memory_order_relaxed) + (filling ? 1 : 0); }
};

// What the threads of one pipelined stretch share. Each thread's wait is a
// test below over these counters and what the thread asked for (its "want"
// values, set before it sleeps), so that any thread can tell whether a
// sleeper's wait is over.
struct Shared {
    Cycle** cycles = nullptr; // kCycleBuffers, kept from one stretch to the next
    uint64_t startChunk = 0;
    uint64_t startPosition = 0;
    bool started = false;
    unsigned startPrefix = 0;
    unsigned clearCode = 0;
    std::atomic<uint64_t> dictionaryChunk{0}; // the chunk the dictionary thread reads
    std::atomic<uint64_t> filled{0};           // cycles, by the dictionary thread
    std::atomic<bool> dictionaryEnded{false};  // it fills no more
    std::atomic<uint64_t> claimed{0};          // by the shadow threads
    std::atomic<uint64_t> checkedAs[kCycleBuffers] = {}; // cycle index + 1 once checked
    std::atomic<uint64_t> packed{0};                     // by the caller
    std::atomic<uint64_t> packedPosition{0};             // where the next cycle to pack starts
    std::atomic<bool> stop{false};
    ChunkStore* store = nullptr;

    Doorbell callerBell, dictionaryBell, shadowBell[kShadowThreads];
    // The dictionary waits for packed >= dictionaryWantPacked, or, when that
    // is kNone, for a chunk after dictionaryWantChunk (or the source's end).
    std::atomic<uint64_t> dictionaryWantPacked{kNone};
    std::atomic<uint64_t> dictionaryWantChunk{0};
    std::atomic<uint64_t> shadowWant[kShadowThreads] = {}; // filled >= this
    // The caller waits for cycle callerWantChecked to be checked (or for
    // the cycle it packs next once the dictionary fills no more), or for
    // dictionaryChunk >= callerWantRead (room to read).
    std::atomic<uint64_t> callerWantChecked{0};
    std::atomic<uint64_t> callerWantRead{kNone};

    bool Checked(uint64_t index) const {
        return checkedAs[index % kCycleBuffers].load(std::memory_order_seq_cst) == index + 1;
    }
    // The dictionary thread is asleep or done: it fills no more cycles
    // until woken.
    bool DictionaryIdle() const {
        return dictionaryEnded.load(std::memory_order_seq_cst) || dictionaryBell.Asleep();
    }
    bool DictionaryReady() const {
        if (stop.load(std::memory_order_seq_cst)) return true;
        const uint64_t wantPacked = dictionaryWantPacked.load(std::memory_order_seq_cst);
        if (wantPacked != kNone) return packed.load(std::memory_order_seq_cst) >= wantPacked;
        return store->pushed.load(std::memory_order_seq_cst) > dictionaryWantChunk.load(std::memory_order_seq_cst) ||
               store->done.load(std::memory_order_seq_cst);
    }
    bool ShadowReady(int i) const {
        if (stop.load(std::memory_order_seq_cst)) return true;
        const uint64_t f = filled.load(std::memory_order_seq_cst);
        if (f >= shadowWant[i].load(std::memory_order_seq_cst)) return true;
        return f > claimed.load(std::memory_order_seq_cst) && DictionaryIdle();
    }
    bool CallerReady() const {
        if (dictionaryChunk.load(std::memory_order_seq_cst) >= callerWantRead.load(std::memory_order_seq_cst))
            return true;
        const uint64_t next = packed.load(std::memory_order_seq_cst);
        if (!Checked(next)) return false;
        const uint64_t want = callerWantChecked.load(std::memory_order_seq_cst);
        return want <= next || Checked(want) || DictionaryIdle();
    }
    void RingCaller() {
        callerBell.RingIf([&] { return CallerReady(); });
    }
    void RingDictionary() {
        dictionaryBell.RingIf([&] { return DictionaryReady(); });
    }
    void RingShadows() {
        for (int i = 0; i < kShadowThreads; ++i) shadowBell[i].RingIf([&] { return ShadowReady(i); });
    }
    void StopAll() {
        stop.store(true, std::memory_order_seq_cst);
        dictionaryBell.Ring();
        for (Doorbell& b : shadowBell) b.Ring();
    }
};

// The dictionary thread: every new string into the cycles, assuming it gets
// a slot, from the stretch's start to the end of the pixels or a stop.
template <class Dictionary>
void RunDictionaryCycles(Shared& s, Dictionary dictionary, int m) {
    const unsigned clearCode = 1u << m;
    ChunkStore& store = *s.store;
    uint64_t index = s.startChunk;
    uint64_t cycleIndex = 0;
    auto idle = [&] { // others may wait for what it has filled
        s.RingShadows();
        s.RingCaller();
    };
    Cycle* cycle = nullptr;
    size_t n = 0; // strings in the cycle being filled
    auto freeCycle = [&](uint64_t cycleStart, uint64_t begin) -> Cycle* {
        for (;;) {
            if (s.stop.load(std::memory_order_acquire)) return nullptr;
            const uint64_t packed = s.packed.load(std::memory_order_acquire);
            if (cycleIndex - packed < kCycleBuffers &&
                (cycleIndex == packed ||
                 cycleStart - s.packedPosition.load(std::memory_order_acquire) < kPixelsInFlight))
                break;
            // Every buffer taken: until a batch of them is free (all of
            // them, at most). Too far ahead: until the next cycle is packed.
            uint64_t want = packed + 1;
            if (cycleIndex - packed >= kCycleBuffers) {
                want = cycleIndex + kDictionaryBatch - kCycleBuffers;
                if (want > cycleIndex) want = cycleIndex;
            }
            s.dictionaryWantPacked.store(want, std::memory_order_seq_cst);
            s.dictionaryBell.Wait(
                [&] {
                    return s.stop.load(std::memory_order_acquire) ||
                           s.packed.load(std::memory_order_acquire) >= want;
                },
                [&] { return s.DictionaryReady(); }, idle);
        }
        Cycle* c = s.cycles[cycleIndex % kCycleBuffers];
        c->kind = Cycle::Full;
        c->count = 0;
        c->stopValue = 0;
        c->started = false;
        c->lastPrefix = 0;
        c->giveUpAt = kCycleRecords;
        c->checker = 0;
        c->begin = begin;
        n = 0;
        return c;
    };
    auto pushCycle = [&] {
        cycle->count = n;
        ++cycleIndex;
        s.filled.store(cycleIndex, std::memory_order_seq_cst);
        s.RingShadows();
    };
    // A stretch that starts with a string begun starts after its first pixel.
    cycle = freeCycle(s.startPosition, s.started ? s.startPosition - 1 : s.startPosition);
    if (!cycle) return;
    dictionary.Clear(clearCode);
    CodeCount codes(m);
    unsigned prefix = s.startPrefix;
    bool started = s.started;
    uint64_t cycleStart = s.startPosition;
    for (;;) {
        s.dictionaryChunk.store(index, std::memory_order_seq_cst);
        s.RingCaller();
        if (index >= store.pushed.load(std::memory_order_acquire) && !store.done.load(std::memory_order_acquire)) {
            s.dictionaryWantPacked.store(kNone, std::memory_order_seq_cst);
            s.dictionaryWantChunk.store(index, std::memory_order_seq_cst);
            s.dictionaryBell.Wait([&] { return s.DictionaryReady(); }, [&] { return s.DictionaryReady(); }, idle);
        }
        if (s.stop.load(std::memory_order_acquire)) return;
        if (index >= store.pushed.load(std::memory_order_acquire)) { // the source ended
            const int16_t value = store.doneValue;
            cycle->kind = value == -1 ? Cycle::End : Cycle::Stop;
            cycle->stopValue = value;
            cycle->started = started;
            cycle->lastPrefix = prefix;
            pushCycle();
            return;
        }
        const Chunk* chunk = store.slots[index % kChunkSlots];
        ++index;
        if (chunk->start + chunk->count <= s.startPosition) continue;
        const size_t skip = chunk->start < s.startPosition ? static_cast<size_t>(s.startPosition - chunk->start) : 0;
        const uint8_t* pixels = chunk->pixels + skip;
        const size_t count = chunk->count - skip;
        const uint64_t at = chunk->start + skip;
        size_t i = 0;
        if (!started && count > 0) {
            prefix = pixels[i++];
            started = true;
        }
        // The span, the dictionary's mode fixed until a reset may change it.
        // The string matched so far is held as the dictionary's key, so that
        // a lookup follows the one before with nothing computed in between
        // (DirectDictionary).
        auto scan = [&](auto usesLast) -> bool {
            constexpr bool kOn = decltype(usesLast)::value;
            Dictionary local = dictionary; // not reloaded after each record stored
            unsigned key = Dictionary::KeyOf(prefix);
            for (; i < count; ++i) {
                const unsigned pixel = pixels[i];
                if (const unsigned found = FindKeyIn<kOn>(local, key, pixel)) {
                    key = found;
                    continue;
                }
                const unsigned prefixCode = Dictionary::CodeOf(key);
                // The next lookup is (pixel, the next pixel): its slot is
                // fetched while this string is recorded and added.
                if (i + 1 < count) local.Prefetch(pixel, pixels[i + 1]);
                cycle->prefix[n++] = static_cast<uint16_t>(prefixCode);
                if (codes.Full()) {
                    cycle->lastPixel = pixel;
                    pushCycle();
                    const uint64_t next = at + i;
                    cycle = freeCycle(next, next);
                    if (!cycle) return false;
                    if constexpr (requires { local.Clear(clearCode, true); }) {
                        local.Clear(clearCode, LongStrings(next - cycleStart));
                    } else {
                        local.Clear(clearCode);
                    }
                    dictionary = local;
                    cycleStart = next;
                    codes.Reset();
                    prefix = pixel;
                    ++i;
                    return true;
                }
                AddKeyIn<kOn>(local, key, pixel, codes.Assign());
                key = Dictionary::KeyOf(pixel);
                size_t run;
                if (TakeRun<kOn>(local, pixels + i, pixels + count, pixel, &key, &run)) i += run - 1;
            }
            dictionary = local;
            prefix = Dictionary::CodeOf(key);
            return true;
        };
        while (i < count) {
            if (!(UsesLast(dictionary) ? scan(std::true_type{}) : scan(std::false_type{}))) return;
        }
    }
}

// The dictionary thread's work; once it ends (the last cycle filled, or a
// stop), the others may wait for what it filled before.
template <class Dictionary>
void RunDictionary(Shared& s, Dictionary dictionary, int m) {
    RunDictionaryCycles(s, dictionary, m);
    s.dictionaryBell.Retire();
    s.dictionaryEnded.store(true, std::memory_order_seq_cst);
    s.RingShadows();
    s.RingCaller();
}

// A cycle's records from the prefixes the dictionary thread stored: string
// r gets code first + r, one pixel longer than its prefix and beginning as
// it does; the pixel that made it new is the first of the next string (of
// the pending one at the end, or the one the dictionary noted for a Full
// cycle). Codes are set before they are read: the next string may be the
// one just made.
inline void ExpandRecords(Cycle& c, unsigned clearCode, uint16_t* lengths, uint8_t* firsts) {
    for (unsigned r = 0; r < clearCode; ++r) {
        lengths[r] = 1;
        firsts[r] = static_cast<uint8_t>(r);
    }
    const size_t count = c.count;
    const unsigned first = clearCode + 2;
    uint64_t at = c.begin;
    for (size_t r = 0; r < count; ++r) {
        const unsigned prefix = c.prefix[r];
        const unsigned length = lengths[prefix];
        const unsigned code = first + static_cast<unsigned>(r);
        if (code <= kMaxCode) {
            lengths[code] = static_cast<uint16_t>(length + 1);
            firsts[code] = firsts[prefix];
        }
        unsigned pixel;
        if (r + 1 < count) {
            pixel = firsts[c.prefix[r + 1]];
        } else {
            pixel = c.kind == Cycle::Full ? c.lastPixel : firsts[c.lastPrefix];
        }
        c.record[r] = prefix | pixel << 12 | length << 20;
        at += length;
    }
    c.last = at;
}

// A shadow thread: an empty slot shadow over each cycle it takes, the
// table-full string of a full cycle left out. At a string that finds no
// slot it marks the cycle and ends, its shadow left as it is.
inline void RunShadowCycles(Shared& s, uint8_t* memory, int self) {
    SlotShadow shadow(memory);
    uint16_t lengths[kMaxCode + 1];
    uint8_t firsts[kMaxCode + 1];
    for (;;) {
        uint64_t index = 0;
        for (;;) {
            if (s.stop.load(std::memory_order_acquire)) return;
            index = s.claimed.load(std::memory_order_acquire);
            if (index >= s.filled.load(std::memory_order_acquire)) {
                s.shadowWant[self].store(index + kShadowBatch[self], std::memory_order_seq_cst);
                s.shadowBell[self].Wait(
                    [&] {
                        return s.stop.load(std::memory_order_acquire) ||
                               s.claimed.load(std::memory_order_acquire) < s.filled.load(std::memory_order_acquire);
                    },
                    [&] { return s.ShadowReady(self); }, [] {});
                continue;
            }
            if (s.claimed.compare_exchange_weak(index, index + 1, std::memory_order_acq_rel)) break;
        }
        Cycle* cycle = s.cycles[index % kCycleBuffers];
        ExpandRecords(*cycle, s.clearCode, lengths, firsts);
        shadow.Clear();
        const size_t stores = cycle->kind == Cycle::Full ? cycle->count - 1 : cycle->count;
        bool gaveUp = false;
        for (size_t r = 0; r < stores; ++r) {
            const uint32_t record = cycle->record[r];
            if (!shadow.Take(HomeSlot(Cycle::Pixel(record), Cycle::Prefix(record)))) {
                cycle->giveUpAt = r;
                cycle->checker = self;
                gaveUp = true;
                break;
            }
        }
        s.checkedAs[index % kCycleBuffers].store(index + 1, std::memory_order_seq_cst);
        s.RingCaller();
        if (gaveUp) return;
    }
}

inline void RunShadow(Shared& s, uint8_t* memory, int self) {
    RunShadowCycles(s, memory, self);
    s.shadowBell[self].Retire();
}

// A thread running a function object that outlives it (no std::thread: its
// start can throw, and its state is an allocation of its own).
class WorkerThread {
public:
    template <class Work>
    bool Start(Work& work) {
        work_ = &work;
        run_ = [](void* w) { (*static_cast<Work*>(w))(); };
        started_ = PlatformStartThread(&thread_, &Run, this);
        return started_;
    }
    void Join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }
    bool started() const { return started_; }
    // Its CPU time so far, or at its end once it has ended (an ended
    // thread's clock cannot be read).
    int64_t CpuNanoseconds() const {
        if (!started_) return 0;
        if (ended_.load(std::memory_order_acquire)) return cpuAtEnd_;
        clockid_t clock;
        if (pthread_getcpuclockid(thread_, &clock) != 0) return 0;
        const int64_t now = Nanoseconds(clock);
        return now || !ended_.load(std::memory_order_acquire) ? now : cpuAtEnd_;
    }
    ~WorkerThread() { Join(); }

private:
    static void* Run(void* self) {
        WorkerThread& t = *static_cast<WorkerThread*>(self);
        t.run_(t.work_);
        t.cpuAtEnd_ = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        t.ended_.store(true, std::memory_order_release);
        return nullptr;
    }
    pthread_t thread_{};
    bool started_ = false;
    void* work_ = nullptr;
    void (*run_)(void*) = nullptr;
    int64_t cpuAtEnd_ = 0;
    std::atomic<bool> ended_{false};
};

// The encoding, run from the caller's thread: stretches on several threads
// and stretches on this one, one after the other, over one packer.
template <class Dictionary, class Spans, class Sink>
class PipelinedEncoding {
public:
    PipelinedEncoding(GifEncoderState& st, int m, Spans& spans, LzwPacker<Sink>& packer)
        : st_(st), m_(m), clearCode_(1u << m), spans_(spans), packer_(packer), codes_(m) {}

    ~PipelinedEncoding() {
        GiveThreads();
        if (store_.slots) {
            for (uint64_t i = store_.first; i < store_.pushed.load(); ++i) HeapFree(store_.slots[i % kChunkSlots]);
        }
        HeapFree(store_.filling);
        for (int i = 0; i < store_.spareCount; ++i) HeapFree(store_.spares[i]);
        HeapFree(store_.slots);
        if (cycles_) {
            for (size_t i = 0; i < kCycleBuffers; ++i) HeapFree(cycles_[i]);
        }
        HeapFree(cycles_);
        HeapFree(resumePrefixes_);
        for (int i = 1; i < kShadowThreads; ++i) HeapFree(shadows_[i]);
    }

    bool Prepare() {
        store_.slots = static_cast<Chunk**>(HeapAllocZeroed(kChunkSlots * sizeof(Chunk*)));
        cycles_ = static_cast<Cycle**>(HeapAllocZeroed(kCycleBuffers * sizeof(Cycle*)));
        if (!store_.slots || !cycles_) return false;
        for (size_t i = 0; i < kCycleBuffers; ++i) {
            cycles_[i] = static_cast<Cycle*>(HeapAllocZeroed(sizeof(Cycle)));
            if (!cycles_[i]) return false;
        }
        shadows_[0] = st_.shadow;
        for (int i = 1; i < kShadowThreads; ++i) {
            shadows_[i] = static_cast<uint8_t*>(HeapAllocZeroed(SlotShadow::kBytes));
            if (!shadows_[i]) return false;
        }
        auto* resume = static_cast<uint8_t*>(HeapAllocZeroed(kCycleRecords * (sizeof(uint16_t) + 1)));
        if (!resume) return false;
        resumePrefixes_ = reinterpret_cast<uint16_t*>(resume);
        resumePixels_ = resume + kCycleRecords * sizeof(uint16_t);
        return true;
    }

    // The threads were taken already when `threadsHeld`.
    int16_t Run(bool threadsHeld) {
        codes_.Reset();
        if (int16_t status = packer_.Put(clearCode_, codes_.Bits())) return status;
        Start start{0, false, 0};
        if (threadsHeld) {
            DeferCalls();
        } else { // one thread, until threads can be had
            int16_t result = 0;
            if (!DirectUntilJoin(start, &result)) return result;
        }
        for (;;) {
            Outcome outcome = PipelinedStretch(start);
            GiveThreads();
            if (outcome.finished) return outcome.result;
            int16_t result = 0;
            if (outcome.gaveUp) {
                // The rest of the cycle on this thread, then the pipeline again.
                if (!OneThreadToReset(outcome, start, &result)) return result;
                if (failed_ || !TakeThreads()) return OneThreadToEnd(start);
                Count(&PipelineCounts::restarts);
                continue;
            }
            return OneThreadToEnd(start); // starved, or no memory or threads
        }
    }

private:
    // Where a stretch starts: a fresh cycle, at `position`, with the string
    // `prefix` begun when `started`.
    struct Start {
        uint64_t position;
        bool started;
        unsigned prefix;
    };
    struct Outcome {
        bool finished = false;
        int16_t result = 0;
        bool gaveUp = false;
        const Cycle* cycle = nullptr; // the give-up's
        size_t at = 0;
    };

public:
    void MarkTaken() { threadsTaken_ = true; }

private:
    bool TakeThreads() {
        if (st_.takeThreads && !st_.takeThreads(st_.threadsContext, kPipelineExtraThreads)) return false;
        threadsTaken_ = true;
        return true;
    }
    void GiveThreads() {
        if (threadsTaken_ && st_.giveThreads) st_.giveThreads(st_.threadsContext, kPipelineExtraThreads);
        threadsTaken_ = false;
    }

    // The progress calls the source kept, up to those due at `position`.
    int16_t CallsUpTo(uint64_t position) {
        if constexpr (requires { spans_.NextCallAt(); }) {
            while (nextCall_ <= position) {
                const int16_t answer = spans_.MakeCall();
                nextCall_ = spans_.NextCallAt();
                if (answer) return answer;
            }
        }
        return 0;
    }
    void RefreshNextCall() {
        if constexpr (requires { spans_.NextCallAt(); }) nextCall_ = spans_.NextCallAt();
    }
    void DeferCalls() {
        if constexpr (requires { spans_.DeferCalls(); }) spans_.DeferCalls();
        RefreshNextCall();
    }

    // -- the chunks --------------------------------------------------------

    Chunk* NewChunk() {
        if (store_.spareCount > 0) return store_.spares[--store_.spareCount];
        return static_cast<Chunk*>(HeapAllocZeroed(sizeof(Chunk)));
    }
    void FreeChunk(Chunk* c) {
        if (store_.spareCount < ChunkStore::kSpares) {
            store_.spares[store_.spareCount++] = c;
        } else {
            HeapFree(c);
        }
    }
    bool CanPush() const { return store_.pushed.load(std::memory_order_relaxed) - store_.first < kChunkSlots; }
    void PushFilling(Shared* s) {
        const uint64_t at = store_.pushed.load(std::memory_order_relaxed);
        store_.slots[at % kChunkSlots] = store_.filling;
        store_.filling = nullptr;
        store_.pushed.store(at + 1, std::memory_order_seq_cst);
        if (s) s->RingDictionary();
    }
    // Frees the held chunks wholly before `position` and before `limit`.
    void ReleaseBefore(uint64_t position, uint64_t limit) {
        while (store_.first < limit && store_.first < store_.pushed.load(std::memory_order_relaxed)) {
            Chunk* c = store_.slots[store_.first % kChunkSlots];
            if (c->start + c->count > position) break;
            FreeChunk(c);
            ++store_.first;
        }
    }

    // One span from the source into the chunks; false when the source has
    // ended (store_.done) or a chunk cannot be had (failed_).
    bool ReadSpan(Shared* s) {
        const uint8_t* pixels = nullptr;
        size_t count = 0;
        const int16_t next = spans_.Next(&pixels, &count);
        if (next != 0) {
            if (store_.filling) {
                if (CanPush()) {
                    PushFilling(s);
                } else {
                    failed_ = true; // the dictionary thread cannot have it
                }
            }
            store_.doneValue = next;
            store_.done.store(true, std::memory_order_seq_cst);
            if (s) s->RingDictionary();
            RefreshNextCall();
            return false;
        }
        RefreshNextCall();
        while (count > 0) {
            if (store_.filling && store_.filling->count == kChunkPixels) {
                if (!CanPush()) return FailedRead(pixels, count);
                PushFilling(s);
            }
            if (!store_.filling) {
                store_.filling = NewChunk();
                if (!store_.filling) return FailedRead(pixels, count);
                store_.filling->start = store_.total;
                store_.filling->count = 0;
            }
            Chunk& c = *store_.filling;
            const size_t take = count < kChunkPixels - c.count ? count : kChunkPixels - c.count;
            std::memcpy(c.pixels + c.count, pixels, take);
            c.count += take;
            store_.total += take;
            pixels += take;
            count -= take;
        }
        if (store_.filling && store_.filling->count == kChunkPixels && CanPush()) PushFilling(s);
        return true;
    }
    // The span's pixels that found no room stay with the source adapter.
    bool FailedRead(const uint8_t* pixels, size_t count) {
        failed_ = true;
        leftover_ = pixels;
        leftoverCount_ = count;
        return false;
    }

    // -- the caller's thread as the one-thread encoder ---------------------

    // The pixels from `position_` on, out of the chunks and then from the
    // source, the kept calls made as the encoder reaches them; spans of at
    // most `limit` pixels. Once the chunks are used up and no call is kept,
    // a `direct` reader reads the source itself, its calls made as it goes.
    int16_t NextStored(const uint8_t** pixels, size_t* count, size_t limit, bool direct) {
        for (;;) {
            if (int16_t answer = CallsUpTo(position_)) return answer;
            const uint64_t toCall = nextCall_ - position_;
            if (position_ < store_.total) {
                if (cursor_ < store_.first) cursor_ = store_.first;
                Chunk* c = store_.At(cursor_);
                while (c->start + c->count <= position_) c = store_.At(++cursor_);
                const size_t skip = static_cast<size_t>(position_ - c->start);
                size_t n = c->count - skip;
                if (n > limit) n = limit;
                if (toCall < n) n = static_cast<size_t>(toCall);
                *pixels = c->pixels + skip;
                *count = n;
                position_ += n;
                return 0;
            }
            if (leftoverCount_ > 0) { // pixels that found no chunk
                size_t n = leftoverCount_ < limit ? leftoverCount_ : limit;
                if (toCall < n) n = static_cast<size_t>(toCall);
                *pixels = leftover_;
                *count = n;
                leftover_ += n;
                leftoverCount_ -= n;
                position_ += n;
                store_.total += n;
                return 0;
            }
            if (store_.done.load(std::memory_order_relaxed)) return store_.doneValue;
            ReleaseBefore(position_, UINT64_MAX);
            if (direct && nextCall_ == kNoCall) {
                if constexpr (requires { spans_.CallDirectly(); }) spans_.CallDirectly();
                directNow_ = true;
                return DirectNext(pixels, count);
            }
            ReadSpan(nullptr);
        }
    }
    int16_t DirectNext(const uint8_t** pixels, size_t* count) {
        const int16_t next = spans_.Next(pixels, count);
        if (next == 0) position_ += *count;
        return next;
    }

    struct StoredSource {
        PipelinedEncoding* self;
        size_t limit;
        bool direct;
        int16_t Next(const uint8_t** pixels, size_t* count) {
            if (self->directNow_) return self->DirectNext(pixels, count);
            return self->NextStored(pixels, count, limit, direct);
        }
    };

    // A fresh cycle's one-thread encoder at `start`; false with *result when
    // the encoding ended before a string began.
    bool FreshEncoder(Encoder<Dictionary, Sink>& encoder, Start& start, StoredSource& source, int16_t* result) {
        SlotShadow(st_.shadow).Clear();
        if (start.started) {
            encoder.Resume(nullptr, nullptr, 0, CodeCount(m_), start.prefix);
            return true;
        }
        const uint8_t* pixels = nullptr;
        size_t count = 0;
        int16_t next = 0;
        do {
            next = source.Next(&pixels, &count);
        } while (next == 0 && count == 0);
        if (next != 0) {
            *result = next == -1 ? packer_.End(false, 0, codes_.EndCode(), codes_.Bits()) : next;
            return false;
        }
        start.started = true;
        start.prefix = pixels[0];
        encoder.Resume(nullptr, nullptr, 0, CodeCount(m_), start.prefix);
        if (count > 1) {
            if (int16_t status = encoder.Compress(pixels + 1, count - 1)) {
                *result = status;
                return false;
            }
        }
        return true;
    }

    // The encoder's spans until the source ends: its result.
    int16_t Finish(Encoder<Dictionary, Sink>& encoder, StoredSource& source) {
        for (;;) {
            const uint8_t* pixels = nullptr;
            size_t count = 0;
            const int16_t next = source.Next(&pixels, &count);
            if (next == -1) {
                if (int16_t answer = CallsUpTo(kNoCall - 1)) return answer;
                return encoder.End();
            }
            if (next < 0) return next;
            if (int16_t status = encoder.Compress(pixels, count)) return status;
        }
    }

    // The rest of the image on this thread, from `start`.
    int16_t OneThreadToEnd(Start start) {
        Encoder<Dictionary, Sink> encoder(st_, packer_, m_);
        position_ = start.position;
        cursor_ = store_.first;
        StoredSource source{this, SIZE_MAX, true};
        int16_t result = 0;
        if (!FreshEncoder(encoder, start, source, &result)) return result;
        return Finish(encoder, source);
    }

    // Feeds the encoder a pixel at a time until it writes a Clear Code
    // (true, with `start` there) or the encoding ends (false, *result).
    bool ToNextReset(Encoder<Dictionary, Sink>& encoder, StoredSource& source, Start& start, int16_t* result) {
        const long resets = st_.resets;
        for (;;) {
            const uint8_t* pixels = nullptr;
            size_t count = 0;
            const int16_t next = source.Next(&pixels, &count);
            if (next == -1) {
                if (int16_t answer = CallsUpTo(kNoCall - 1)) {
                    *result = answer;
                    return false;
                }
                *result = encoder.End();
                return false;
            }
            if (next < 0) {
                *result = next;
                return false;
            }
            if (count == 0) continue;
            if (int16_t status = encoder.Compress(pixels, 1)) {
                *result = status;
                return false;
            }
            if (st_.resets != resets) {
                start = Start{position_, true, pixels[0]};
                codes_.Reset();
                return true;
            }
        }
    }

    // After a give-up: the one-thread encoder over the rest of the cycle.
    bool OneThreadToReset(const Outcome& o, Start& start, int16_t* result) {
        const Cycle& c = *o.cycle;
        if (c.checker != 0) std::memcpy(st_.shadow, shadows_[c.checker], SlotShadow::kBytes);
        Encoder<Dictionary, Sink> encoder(st_, packer_, m_);
        for (size_t r = 0; r < o.at; ++r) {
            resumePrefixes_[r] = static_cast<uint16_t>(Cycle::Prefix(c.record[r]));
            resumePixels_[r] = static_cast<uint8_t>(Cycle::Pixel(c.record[r]));
        }
        encoder.Resume(resumePrefixes_, resumePixels_, o.at, codes_, Cycle::Pixel(c.record[o.at]));
        position_ = c.Position(o.at) + 1;
        cursor_ = store_.first;
        StoredSource source{this, 1, false};
        return ToNextReset(encoder, source, start, result);
    }

    // Before any pipeline: the one-thread encoder reading the source itself,
    // until threads can be had (true, `start` at a Clear Code) or the end
    // (false, *result).
    bool DirectUntilJoin(Start& start, int16_t* result) {
        Encoder<Dictionary, Sink> encoder(st_, packer_, m_);
        SlotShadow(st_.shadow).Clear();
        bool begun = false, mayJoin = true;
        uint64_t position = 0;
        for (;;) {
            const uint8_t* pixels = nullptr;
            size_t count = 0;
            const int16_t next = spans_.Next(&pixels, &count);
            if (next == -1) {
                *result = begun ? encoder.End() : packer_.End(false, 0, codes_.EndCode(), codes_.Bits());
                return false;
            }
            if (next < 0) {
                *result = next;
                return false;
            }
            size_t skip = 0;
            if (!begun && count > 0) {
                encoder.Resume(nullptr, nullptr, 0, CodeCount(m_), pixels[0]);
                begun = true;
                skip = 1;
            }
            if (begun && mayJoin && TakeThreads()) {
                // The rest of this span and all after it through the chunks,
                // the calls kept from here on, a pixel at a time to a reset.
                store_.total = position + skip;
                if (StoreSpan(pixels + skip, count - skip)) {
                    DeferCalls();
                    position_ = position + skip;
                    cursor_ = store_.first;
                    StoredSource source{this, 1, false};
                    if (ToNextReset(encoder, source, start, result)) {
                        Count(&PipelineCounts::joins);
                        return true;
                    }
                    GiveThreads();
                    return false;
                }
                GiveThreads(); // no memory for it: on one thread to the end
                mayJoin = false;
            }
            if (count > skip) {
                if (int16_t status = encoder.Compress(pixels + skip, count - skip)) {
                    *result = status;
                    return false;
                }
            }
            position += count;
        }
    }

    // Copies the pixels the source gave last (at store_.total on) into the
    // chunks; false, with nothing kept, when a chunk cannot be had.
    bool StoreSpan(const uint8_t* pixels, size_t count) {
        if (count == 0) return true;
        if (count > kChunkPixels) return false;
        store_.filling = NewChunk();
        if (!store_.filling) return false;
        store_.filling->start = store_.total;
        store_.filling->count = count; // a span is one row at most, below a chunk
        std::memcpy(store_.filling->pixels, pixels, count);
        store_.total += count;
        return true;
    }

    // -- a pipelined stretch -----------------------------------------------

    void Count(std::atomic<long> PipelineCounts::*count) {
        if (st_.pipeline.counts) (st_.pipeline.counts->*count).fetch_add(1);
    }

    Outcome PipelinedStretch(Start start) {
        Shared s;
        s.cycles = cycles_;
        s.store = &store_;
        s.startPosition = start.position;
        s.started = start.started;
        s.startPrefix = start.prefix;
        s.clearCode = clearCode_;
        s.packedPosition.store(start.position);
        uint64_t first = store_.first;
        while (first < store_.pushed.load() && store_.slots[first % kChunkSlots]->start +
                                                       store_.slots[first % kChunkSlots]->count <=
                                                   start.position)
            ++first;
        s.startChunk = first;
        s.dictionaryChunk.store(first);
        // Chunks are pushed only when full: the one being filled goes now if
        // the stretch starts in it, so that the dictionary thread can begin.
        if (store_.filling && store_.filling->count > 0 && CanPush()) PushFilling(nullptr);

        auto dictionaryWork = [&] { RunDictionary(s, Dictionary(st_.dictionary), m_); };
        struct ShadowWork {
            Shared* s;
            uint8_t* memory;
            int self;
            void operator()() const { RunShadow(*s, memory, self); }
        } shadowWork[kShadowThreads];
        WorkerThread dictionaryThread, shadowThread[kShadowThreads];
        Outcome out;
        int shadowsRunning = 0;
        if (dictionaryThread.Start(dictionaryWork)) {
            for (int i = 0; i < kShadowThreads; ++i) {
                shadowWork[i] = ShadowWork{&s, shadows_[i], i};
                shadowsRunning += shadowThread[i].Start(shadowWork[i]);
            }
        }
        bool starved = false;
        auto stopAll = [&] {
            s.StopAll();
            dictionaryThread.Join();
            for (auto& t : shadowThread) t.Join();
        };
        // The threads stopped, and the rest encoded on this one from `from`.
        auto finishAlone = [&](Start from) {
            stopAll();
            Count(&PipelineCounts::fallbacks);
            out.finished = true;
            GiveThreads();
            out.result = OneThreadToEnd(from);
            return out;
        };
        if (shadowsRunning == 0) return finishAlone(start); // one thread after all, from here

        Count(&PipelineCounts::stretches);
        codes_.Reset();
        Start boundary = start; // after the last cycle packed
        const long giveWayAfter = st_.pipeline.giveWayAfter;
        long packedHere = 0;
        // Starved? The threads' CPU time against the time they were awake
        // (the threads started, the caller's among them), a window at a time
        // (the caller's thread waits no longer than one).
        int threads = 1 + (dictionaryThread.started() ? 1 : 0);
        for (const WorkerThread& t : shadowThread) threads += t.started() ? 1 : 0;
        auto slept = [&](int64_t now) {
            int64_t total = s.callerBell.SleptBy(now);
            if (dictionaryThread.started()) total += s.dictionaryBell.SleptBy(now);
            for (int i = 0; i < kShadowThreads; ++i) {
                if (shadowThread[i].started()) total += s.shadowBell[i].SleptBy(now);
            }
            return total;
        };
        int64_t windowWall = Nanoseconds(CLOCK_MONOTONIC);
        int64_t windowCpu = CpuOfAll(dictionaryThread, shadowThread);
        int64_t windowSlept = slept(windowWall);
        bool lastStarved = false;
        const bool testStarvation = st_.pipeline.starvationTest;
        auto checkStarved = [&] {
            if (!testStarvation) return;
            const int64_t now = Nanoseconds(CLOCK_MONOTONIC);
            if (now - windowWall < kWindowNanoseconds) return;
            const int64_t cpu = CpuOfAll(dictionaryThread, shadowThread);
            const int64_t asleep = slept(now);
            const int64_t awake = threads * (now - windowWall) - (asleep - windowSlept);
            const bool low = (cpu - windowCpu) * 10 < awake * kMinimumShareTimes10;
            starved = low && lastStarved;
            lastStarved = low;
            windowWall = now;
            windowCpu = cpu;
            windowSlept = asleep;
        };
        for (;;) {
            if (failed_ || starved) break;
            if (giveWayAfter >= 0 && packedHere >= giveWayAfter) break;
            const uint64_t index = s.packed.load(std::memory_order_relaxed);
            const size_t slot = index % kCycleBuffers;
            if (s.checkedAs[slot].load(std::memory_order_acquire) == index + 1) {
                const Cycle& cycle = *cycles_[slot];
                size_t at = 0;
                const int kind = Pack(cycle, &out.result, &at);
                if (kind == kPackedGiveUp) {
                    stopAll();
                    out.gaveUp = true;
                    out.cycle = &cycle;
                    out.at = at;
                    return out;
                }
                if (kind == kPackedDone) {
                    stopAll();
                    out.finished = true;
                    return out;
                }
                const uint64_t last = cycle.last;
                boundary = Start{last + 1, true, Cycle::Pixel(cycle.record[cycle.count - 1])};
                s.packedPosition.store(last + 1, std::memory_order_seq_cst);
                s.packed.store(index + 1, std::memory_order_seq_cst);
                s.RingDictionary();
                ++packedHere;
                ReleaseBefore(last + 1, s.dictionaryChunk.load(std::memory_order_acquire));
                checkStarved();
                continue;
            }
            checkStarved();
            if (starved) break;
            if (CanRead(s)) {
                ReadSpan(&s);
                continue;
            }
            // Asleep until a batch of cycles is checked (or the dictionary
            // fills no more), or there is room to read half the chunks
            // ahead; at most a window, for the starvation test.
            s.callerWantChecked.store(index + kCallerBatch - 1, std::memory_order_seq_cst);
            s.callerWantRead.store(CanReadLater() ? ReadRoomAt() : kNone, std::memory_order_seq_cst);
            s.callerBell.Wait([&] { return s.Checked(index) || CanRead(s); }, [&] { return s.CallerReady(); }, [] {},
                              kWindowNanoseconds);
        }
        // Starved, or no chunk: the rest from the last cycle packed.
        return finishAlone(boundary);
    }

    bool CanRead(const Shared& s) const {
        if (store_.End() - s.dictionaryChunk.load(std::memory_order_acquire) >= kChunksAhead) return false;
        return CanReadLater();
    }
    // Whether the caller could read once the dictionary thread has taken
    // chunks, and the chunk that thread reaches when half the chunks ahead
    // are free again.
    bool CanReadLater() const {
        if (store_.done.load(std::memory_order_relaxed) || leftoverCount_ > 0) return false;
        return CanPush() || !store_.filling || store_.filling->count < kChunkPixels;
    }
    uint64_t ReadRoomAt() const {
        const uint64_t end = store_.End();
        return end > kChunksAhead / 2 ? end - kChunksAhead / 2 : 0;
    }

    int64_t CpuOfAll(const WorkerThread& dictionaryThread, const WorkerThread (&shadowThread)[kShadowThreads]) {
        int64_t cpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID) + dictionaryThread.CpuNanoseconds();
        for (const WorkerThread& t : shadowThread) cpu += t.CpuNanoseconds();
        return cpu;
    }

    static constexpr int kPackedMore = 0, kPackedDone = 1, kPackedGiveUp = 2;

    // A checked cycle's codes, packed and written, the kept calls made before
    // the codes at or after them.
    int Pack(const Cycle& c, int16_t* result, size_t* giveUpAt) {
        // The packer's bits, the code count and the place in locals over the
        // cycle (no byte stored can alias them), back before any call out.
        using Packer = LzwPacker<Sink>;
        uint8_t* const out = packer_.Data();
        typename Packer::Bits bits = packer_.Take();
        CodeCount codes = codes_;
        const size_t count = c.count;
        const size_t giveUp = c.giveUpAt;
        uint64_t position = c.begin;
        uint64_t nextCall = nextCall_;
        for (size_t r = 0; r < count; ++r) {
            // A run of records none of which spills a sub-block, changes the
            // width, fills the table, gives up or reaches a call: packed in a
            // loop that holds nothing else, so that it stays in registers.
            {
                const int width = codes.Bits();
                size_t run = std::min({giveUp < count ? giveUp - r : count - r, size_t{codes.BeforeWidthChange()},
                                       size_t{Packer::CodesBeforeDue(bits, width)}});
                const size_t from = r;
                for (const size_t end = r + run; r < end; ++r) {
                    const uint32_t record = c.record[r];
                    const uint64_t after = position + Cycle::Length(record);
                    if (after >= nextCall) [[unlikely]]
                        break;
                    position = after;
                    Packer::PutTo(out, bits, Cycle::Prefix(record), width);
                }
                codes.AssignRun(static_cast<unsigned>(r - from));
                if (r == count) break;
            }
            const uint32_t record = c.record[r];
            position += Cycle::Length(record);
            if (position >= nextCall) [[unlikely]] {
                packer_.Keep(bits);
                codes_ = codes;
                if (int16_t answer = CallsUpTo(position)) {
                    *result = answer;
                    return kPackedDone;
                }
                nextCall = nextCall_;
            }
            if (Packer::Due(bits)) [[unlikely]] {
                if (int16_t status = packer_.Spill(bits)) {
                    *result = status;
                    return kPackedDone;
                }
            }
            Packer::PutTo(out, bits, Cycle::Prefix(record), codes.Bits());
            if (codes.Full()) [[unlikely]] {
                ++st_.resets;
                if (Packer::Due(bits)) {
                    if (int16_t status = packer_.Spill(bits)) {
                        *result = status;
                        return kPackedDone;
                    }
                }
                Packer::PutTo(out, bits, clearCode_, codes.Bits());
                codes.Reset();
                continue;
            }
            codes.Assign();
            if (r == giveUp) [[unlikely]] {
                packer_.Keep(bits);
                codes_ = codes;
                ++st_.giveUps;
                *giveUpAt = r;
                return kPackedGiveUp;
            }
        }
        packer_.Keep(bits);
        codes_ = codes;
        if (c.kind == Cycle::Full) return kPackedMore;
        if (int16_t answer = CallsUpTo(kNoCall - 1)) {
            *result = answer;
            return kPackedDone;
        }
        *result = c.kind == Cycle::End ? packer_.End(c.started, c.lastPrefix, codes_.EndCode(), codes_.Bits()) : c.stopValue;
        return kPackedDone;
    }

    GifEncoderState& st_;
    const int m_;
    const unsigned clearCode_;
    Spans& spans_;
    LzwPacker<Sink>& packer_;
    ChunkStore store_;
    Cycle** cycles_ = nullptr;
    uint8_t* shadows_[kShadowThreads] = {};
    // A give-up's strings before it, for the one-thread encoder's Resume.
    uint16_t* resumePrefixes_ = nullptr;
    uint8_t* resumePixels_ = nullptr;
    bool threadsTaken_ = false;
    bool failed_ = false;
    CodeCount codes_;
    uint64_t nextCall_ = kNoCall;
    // The one-thread adapter's place.
    uint64_t position_ = 0;
    uint64_t cursor_ = 0;
    const uint8_t* leftover_ = nullptr;
    size_t leftoverCount_ = 0;
    bool directNow_ = false;
};

// The encoding of a span source with the pipeline, the LZW Minimum Code Size
// byte already written; false (nothing done) when it cannot be had at all.
template <class Dictionary, class Spans, class Sink>
bool CompressPipelined(GifEncoderState& st, int m, Spans& spans, LzwPacker<Sink>& packer, int16_t* result) {
    const bool now = !st.takeThreads || st.takeThreads(st.threadsContext, kPipelineExtraThreads);
    if (!now && !st.joinLater) return false;
    PipelinedEncoding<Dictionary, Spans, Sink> encoding(st, m, spans, packer);
    if (!encoding.Prepare()) {
        if (now && st.giveThreads) st.giveThreads(st.threadsContext, kPipelineExtraThreads);
        return false;
    }
    if (now) encoding.MarkTaken();
    *result = encoding.Run(now);
    return true;
}

} // namespace qtx::lzw
