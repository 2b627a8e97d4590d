// The compressor on four threads, for large images: the same bytes, result
// and source calls as the one-thread encoder in lzw_encoder.h.
//
// - The caller's thread takes the spans from the source (for a conversion:
//   reads and unpacks the rows and makes every progress call, in order) and
//   copies them into chunks.
// - The dictionary thread runs the dictionary over the chunks and records
//   every new string (prefix, pixel) in a cycle buffer, one buffer from one
//   Clear Code to the next. It assumes that every new string finds a slot.
// - The shadow thread walks the slot shadow over each cycle's new strings,
//   behind the dictionary thread. A give-up can only happen once a cycle
//   holds 2,502 strings; when the shadow finds one, it marks it, stops the
//   dictionary thread and ends.
// - The coder thread packs the checked cycles' codes and writes them. At a
//   marked give-up the codes up to it are right, and it takes over from
//   there as the one-thread encoder (dictionary rebuilt from the cycle's
//   strings, the shadow as left, pixels from the chunks kept since).
//
// Chunks stay until the coder thread is done with every cycle that began in
// them. A failing sink stops every thread; a source's stop reaches the coder
// thread after the pixels before it, so it gives the one-thread result and
// leaves the same bytes. Where memory or a thread cannot be had up front, the
// one-thread encoder runs instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include <pthread.h>
#include <vector>

#include "gif/lzw_encoder.h"
#include "platform/platform.h"

namespace qtx::lzw {

inline constexpr size_t kChunkPixels = 1u << 16;
inline constexpr size_t kChunksAhead = 16; // chunks the caller may be ahead of the dictionary
inline constexpr size_t kCycleBuffers = 8;
inline constexpr unsigned kSpins = 20000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
inline constexpr size_t kCycleRecords = 4096; // new strings of one cycle, at most 4095 - 2^m - 1 + 1

// Chunks and cycles are plain data in the platform's heap records, so that
// its fault hooks reach them too.
struct Chunk {
    uint64_t start; // position of its first pixel in the image
    size_t count;
    uint8_t pixels[kChunkPixels];
};

// One cycle's new strings, in code order: string r got code 2^m + 2 + r, or
// made the table full (the last of a Full cycle).
struct Cycle {
    enum Kind { Full, End, Stop } kind;
    size_t count;
    int16_t stopValue;  // Stop: the source's value
    bool started;       // End: a string is pending
    unsigned lastPrefix; // End: the pending string
    uint16_t prefix[kCycleRecords];
    uint8_t pixel[kCycleRecords];
    uint64_t position[kCycleRecords]; // of the pixel that made the string new
    size_t giveUpAt; // the first string that found no slot; kCycleRecords: none
};

// What the threads share, behind one lock.
class Pipeline {
public:
    std::mutex lock;
    std::condition_variable changed;
    // Chunks in image order; chunk i is chunks[i - firstChunk].
    std::deque<Chunk*> chunks;
    size_t firstChunk = 0;
    std::vector<Chunk*> spareChunks;
    bool sourceDone = false;
    int16_t sourceValue = -1; // -1: the end; else the source's failure
    size_t chunksRead = 0;    // by the dictionary thread
    // The cycles, a ring from the dictionary thread to the coder thread: it
    // holds `filled - taken` of them, without the lock (each hand-over would
    // otherwise put a thread to sleep and wake it, every few tens of
    // microseconds).
    Cycle* ring[kCycleBuffers] = {};
    std::atomic<uint64_t> filled{0};  // by the dictionary thread
    std::atomic<uint64_t> checked{0}; // by the shadow thread
    std::atomic<uint64_t> taken{0};   // by the coder thread
    std::atomic<bool> stop{false}; // every thread ends as soon as it can
    std::atomic<bool> dictionaryStop{false};
    bool dictionaryDone = false;
    bool failed = false; // no memory for a chunk

    // Appends a chunk to a list, or frees it when the list cannot grow: no
    // exception may leave a thread while the others still use the pipeline.
    template <typename List>
    static bool Keep(List& list, Chunk* c) {
        try {
            list.push_back(c);
            return true;
        } catch (...) {
            HeapFree(c);
            return false;
        }
    }

    // Under the lock, after a change that a waiting thread may need.
    void Changed() { changed.notify_all(); }

    ~Pipeline() {
        for (Chunk* c : chunks) HeapFree(c);
        for (Chunk* c : spareChunks) HeapFree(c);
        for (Cycle* c : ring) HeapFree(c);
    }

    bool Prepare() {
        for (Cycle*& c : ring) {
            c = static_cast<Cycle*>(HeapAllocZeroed(sizeof(Cycle)));
            if (!c) return false;
        }
        for (size_t i = 0; i < kChunksAhead + 2; ++i) {
            auto* c = static_cast<Chunk*>(HeapAllocZeroed(sizeof(Chunk)));
            if (!c || !Keep(spareChunks, c)) return false;
        }
        return true;
    }

    // The caller's side. A chunk to fill (null: stop, or no memory).
    Chunk* FreeChunk() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stop || chunks.size() + firstChunk - chunksRead < kChunksAhead; });
        if (stop) return nullptr;
        if (!spareChunks.empty()) {
            Chunk* c = spareChunks.back();
            spareChunks.pop_back();
            return c;
        }
        auto* c = static_cast<Chunk*>(HeapAllocZeroed(sizeof(Chunk)));
        if (!c) {
            failed = true;
            stop = true;
            Changed();
        }
        return c;
    }
    void PushChunk(Chunk* c) {
        std::lock_guard<std::mutex> hold(lock);
        if (!Keep(chunks, c)) {
            failed = true;
            stop = true;
        }
        Changed();
    }
    void EndSource(int16_t value) {
        std::lock_guard<std::mutex> hold(lock);
        sourceDone = true;
        sourceValue = value;
        Changed();
    }

    // The chunk at `index` (or the first one kept, when that one is gone),
    // once it is there; null when the source ended before it or `quit` or
    // stop is set. The chunks up to it count as read.
    Chunk* ChunkAt(size_t& index, const std::atomic<bool>& quit) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stop || quit || index < firstChunk + chunks.size() || sourceDone; });
        if (stop || quit) return nullptr;
        if (index < firstChunk) index = firstChunk;
        if (index >= firstChunk + chunks.size()) return nullptr;
        if (index >= chunksRead) {
            chunksRead = index + 1;
            Changed();
        }
        return chunks[index - firstChunk];
    }
    // The chunks wholly before `position` are no longer needed.
    void ReleaseBefore(uint64_t position) {
        std::lock_guard<std::mutex> hold(lock);
        while (!chunks.empty() && chunks.front()->start + chunks.front()->count <= position && firstChunk < chunksRead) {
            Chunk* c = chunks.front();
            chunks.pop_front();
            ++firstChunk;
            Keep(spareChunks, c); // no room among the spares: it is simply freed
        }
        Changed();
    }

    // The dictionary thread's next cycle to fill (null: stop).
    Cycle* FreeCycle() {
        const uint64_t next = filled.load(std::memory_order_relaxed);
        if (!Await([&] { return next - taken.load(std::memory_order_acquire) < kCycleBuffers; }, dictionaryStop))
            return nullptr;
        Cycle* c = ring[next % kCycleBuffers];
        c->kind = Cycle::Full;
        c->count = 0;
        c->stopValue = 0;
        c->started = false;
        c->lastPrefix = 0;
        c->giveUpAt = kCycleRecords;
        return c;
    }
    void PushCycle() { filled.fetch_add(1, std::memory_order_release); }
    // The shadow thread's next cycle (null: stop).
    Cycle* NextToCheck() {
        const uint64_t next = checked.load(std::memory_order_relaxed);
        if (!Await([&] { return next < filled.load(std::memory_order_acquire); }, stop)) return nullptr;
        return ring[next % kCycleBuffers];
    }
    void Checked() { checked.fetch_add(1, std::memory_order_release); }
    // The coder thread's next cycle (null: stop).
    Cycle* NextCycle() {
        const uint64_t next = taken.load(std::memory_order_relaxed);
        if (!Await([&] { return next < checked.load(std::memory_order_acquire); }, stop)) return nullptr;
        return ring[next % kCycleBuffers];
    }
    void ReturnCycle() { taken.fetch_add(1, std::memory_order_release); }

    // Spins, then yields, until ready (true) or a stop (false).
    template <class Ready>
    bool Await(Ready ready, const std::atomic<bool>& quit) {
        for (unsigned spin = 0;; ++spin) {
            if (ready()) return true;
            if (stop.load(std::memory_order_acquire) || quit.load(std::memory_order_acquire)) return false;
            if (spin < kSpins) {
                Pause();
            } else {
                std::this_thread::yield();
            }
        }
    }

    void Stop() {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
        Changed();
    }
    // Stops the dictionary thread and waits until it no longer runs.
    void StopDictionary() {
        std::unique_lock<std::mutex> hold(lock);
        dictionaryStop = true;
        Changed();
        changed.wait(hold, [&] { return dictionaryDone; });
    }
    void DictionaryDone() {
        std::lock_guard<std::mutex> hold(lock);
        dictionaryDone = true;
        Changed();
    }
};

// The pixels from a position on, a span a chunk at a time. The coder's
// reader (`releaseBehind`) lets go of each chunk once past it.
class ChunkReader {
public:
    ChunkReader(Pipeline& pipeline, uint64_t from, bool releaseBehind, const std::atomic<bool>& quit)
        : pipeline_(pipeline), position_(from), releaseBehind_(releaseBehind), quit_(quit) {}

    // 0 with a span, else the source's end value (-1 also when stopped).
    int16_t Next(const uint8_t** pixels, size_t* count) {
        for (;;) {
            if (releaseBehind_) pipeline_.ReleaseBefore(position_);
            Chunk* c = pipeline_.ChunkAt(index_, quit_);
            if (!c) return pipeline_.stop || quit_ ? int16_t{-1} : pipeline_.sourceValue;
            ++index_;
            if (position_ < c->start + c->count) {
                const size_t skip = static_cast<size_t>(position_ - c->start);
                *pixels = c->pixels + skip;
                *count = c->count - skip;
                position_ = c->start + c->count;
                return 0;
            }
        }
    }
    uint64_t position() const { return position_; }

private:
    Pipeline& pipeline_;
    uint64_t position_;
    size_t index_ = 0;
    bool releaseBehind_;
    const std::atomic<bool>& quit_;
};

// The dictionary thread: every new string into the cycles, assuming it gets
// a slot.
template <class Dictionary>
void RunDictionary(Pipeline& pl, Dictionary dictionary, int m) {
    const unsigned clearCode = 1u << m;
    ChunkReader reader(pl, 0, false, pl.dictionaryStop);
    Cycle* cycle = pl.FreeCycle();
    if (!cycle) return;
    dictionary.Clear(clearCode);
    unsigned nextCode = clearCode + 2;
    unsigned prefix = 0;
    bool started = false;
    uint64_t cycleStart = 0;
    for (;;) {
        const uint8_t* pixels = nullptr;
        size_t count = 0;
        const uint64_t at = reader.position();
        const int16_t next = reader.Next(&pixels, &count);
        if (pl.dictionaryStop || pl.stop) break;
        if (next != 0) {
            cycle->kind = next == -1 ? Cycle::End : Cycle::Stop;
            cycle->stopValue = next;
            cycle->started = started;
            cycle->lastPrefix = prefix;
            pl.PushCycle();
            return;
        }
        size_t i = 0;
        if (!started && count > 0) {
            prefix = pixels[i++];
            started = true;
        }
        // The span, the dictionary's mode fixed until a reset may change it.
        auto scan = [&](auto usesLast) -> bool {
            constexpr bool kOn = decltype(usesLast)::value;
            for (; i < count; ++i) {
                const unsigned pixel = pixels[i];
                if (const unsigned code = FindIn<kOn>(dictionary, prefix, pixel)) {
                    prefix = code;
                    continue;
                }
                const size_t r = cycle->count++;
                cycle->prefix[r] = static_cast<uint16_t>(prefix);
                cycle->pixel[r] = static_cast<uint8_t>(pixel);
                cycle->position[r] = at + i;
                if (nextCode > kMaxCode) {
                    cycle->kind = Cycle::Full;
                    pl.PushCycle();
                    cycle = pl.FreeCycle();
                    if (!cycle) return false;
                    if constexpr (requires { dictionary.Clear(clearCode, true); }) {
                        dictionary.Clear(clearCode, LongStrings(at + i - cycleStart));
                    } else {
                        dictionary.Clear(clearCode);
                    }
                    cycleStart = at + i;
                    nextCode = clearCode + 2;
                    prefix = pixel;
                    ++i;
                    return true;
                }
                AddIn<kOn>(dictionary, prefix, pixel, nextCode++);
                prefix = pixel;
            }
            return true;
        };
        while (i < count) {
            if (!(UsesLast(dictionary) ? scan(std::true_type{}) : scan(std::false_type{}))) return;
        }
    }
}

// The shadow thread: the slot shadow over each cycle's new strings, the
// table-full string of a full cycle left out. It marks the first string that
// finds no slot, stops the dictionary thread and ends there.
inline void RunShadow(Pipeline& pl, uint8_t* memory) {
    SlotShadow shadow(memory);
    shadow.Clear();
    for (;;) {
        Cycle* cycle = pl.NextToCheck();
        if (!cycle) return;
        const size_t stores = cycle->kind == Cycle::Full ? cycle->count - 1 : cycle->count;
        for (size_t r = 0; r < stores; ++r) {
            if (!shadow.Take(HomeSlot(cycle->pixel[r], cycle->prefix[r]))) {
                cycle->giveUpAt = r;
                pl.StopDictionary();
                pl.Checked();
                return; // the coder thread takes over with the shadow as it is
            }
        }
        const Cycle::Kind kind = cycle->kind;
        if (kind == Cycle::Full) shadow.Clear();
        pl.Checked();
        if (kind != Cycle::Full) return;
    }
}

// The coder thread's codes: the one-thread encoder's arithmetic of code
// values and widths over the checked strings, packed and written.
template <class Dictionary, class Sink>
class Coder {
public:
    Coder(GifEncoderState& st, Pipeline& pl, LzwPacker<Sink>& packer, int m)
        : st_(st), pl_(pl), packer_(packer), m_(m), clearCode_(1u << m) {
        Reset();
    }

    int16_t Run() {
        if (int16_t status = packer_.Put(clearCode_, codeBits_)) return status;
        for (;;) {
            Cycle* cycle = pl_.NextCycle();
            if (!cycle) return 0; // stopped by the caller's thread: not reached
            for (size_t r = 0; r < cycle->count; ++r) {
                if (int16_t status = packer_.Put(cycle->prefix[r], codeBits_)) return status;
                const unsigned code = nextCode_;
                if (code > kMaxCode) {
                    ++st_.resets;
                    if (int16_t status = packer_.Put(clearCode_, codeBits_)) return status;
                    Reset();
                    continue;
                }
                Count(code);
                if (r == cycle->giveUpAt) return TakeOver(*cycle, r);
            }
            const Cycle::Kind kind = cycle->kind;
            const int16_t stopValue = cycle->stopValue;
            const bool started = cycle->started;
            const unsigned lastPrefix = cycle->lastPrefix;
            // A give-up later on restarts after one of the next cycle's strings.
            if (cycle->count > 0) pl_.ReleaseBefore(cycle->position[cycle->count - 1] + 1);
            pl_.ReturnCycle();
            if (kind == Cycle::Stop) return stopValue;
            if (kind == Cycle::End) return packer_.End(started, lastPrefix, clearCode_ + 1, codeBits_);
        }
    }

private:
    void Reset() {
        nextCode_ = clearCode_ + 2;
        codeBits_ = m_ + 1;
        codeLimit_ = 1u << codeBits_;
    }
    void Count(unsigned code) {
        nextCode_ = code + 1;
        if (code == codeLimit_) {
            ++codeBits_;
            codeLimit_ <<= 1;
        }
    }

    // String r of the cycle found no slot: the dictionary and shadow threads
    // have stopped, and the rest of the image goes through the one-thread
    // encoder, which starts from the cycle's strings before r, the shadow as
    // the shadow thread left it, and the pixel after r's.
    int16_t TakeOver(const Cycle& cycle, size_t r) {
        ++st_.giveUps;
        Encoder<Dictionary, Sink> encoder(st_, packer_, m_);
        encoder.Resume(cycle.prefix, cycle.pixel, r, nextCode_, codeBits_, codeLimit_, cycle.pixel[r]);
        ChunkReader reader(pl_, cycle.position[r] + 1, true, pl_.stop);
        return RunSpans(encoder, reader);
    }

    GifEncoderState& st_;
    Pipeline& pl_;
    LzwPacker<Sink>& packer_;
    const int m_;
    const unsigned clearCode_;
    unsigned nextCode_ = 0;
    int codeBits_ = 0;
    unsigned codeLimit_ = 0;
};

// The caller's thread: the spans into chunks until the source ends or fails,
// or the coder thread stops.
template <class Spans>
void FeedChunks(Pipeline& pl, Spans& spans) {
    Chunk* chunk = nullptr;
    uint64_t position = 0;
    for (;;) {
        const uint8_t* pixels = nullptr;
        size_t count = 0;
        const int16_t next = spans.Next(&pixels, &count);
        if (pl.stop) { // the coder thread is done
            if (chunk) pl.PushChunk(chunk);
            return;
        }
        if (next != 0) {
            if (chunk) pl.PushChunk(chunk);
            pl.EndSource(next);
            return;
        }
        while (count > 0) {
            if (!chunk) {
                chunk = pl.FreeChunk();
                if (!chunk) return; // stopped
                chunk->start = position;
                chunk->count = 0;
            }
            const size_t take = count < kChunkPixels - chunk->count ? count : kChunkPixels - chunk->count;
            std::memcpy(chunk->pixels + chunk->count, pixels, take);
            chunk->count += take;
            position += take;
            pixels += take;
            count -= take;
            if (chunk->count == kChunkPixels) {
                pl.PushChunk(chunk);
                chunk = nullptr;
            }
        }
    }
}

// A thread running a function object that outlives it (no std::thread: its
// state would be a polymorphic object per lambda).
class WorkerThread {
public:
    template <class Work>
    bool Start(Work& work) {
        started_ = pthread_create(&thread_, nullptr, &Run<Work>, &work) == 0;
        return started_;
    }
    void Join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }
    ~WorkerThread() { Join(); }

private:
    template <class Work>
    static void* Run(void* work) {
        (*static_cast<Work*>(work))();
        return nullptr;
    }
    pthread_t thread_{};
    bool started_ = false;
};

// The pipeline for one encoding, the LZW Minimum Code Size byte already
// written; false (nothing done) when it cannot be set up.
template <class Dictionary, class Spans, class Sink>
bool CompressPipelined(GifEncoderState& st, int m, Spans& spans, LzwPacker<Sink>& packer, int16_t* result) {
    Pipeline pl;
    if (!pl.Prepare()) return false;
    int16_t coderResult = 0;
    auto dictionaryWork = [&] {
        RunDictionary(pl, Dictionary(st.dictionary), m);
        pl.DictionaryDone();
    };
    auto coderWork = [&] {
        Coder<Dictionary, Sink> coder(st, pl, packer, m);
        coderResult = coder.Run();
        pl.Stop();
    };
    auto shadowWork = [&] { RunShadow(pl, st.shadow); };
    WorkerThread dictionaryThread, shadowThread, coderThread;
    if (!dictionaryThread.Start(dictionaryWork)) return false;
    if (!shadowThread.Start(shadowWork) || !coderThread.Start(coderWork)) {
        pl.Stop();
        shadowThread.Join();
        dictionaryThread.Join();
        return false;
    }
    FeedChunks(pl, spans);
    coderThread.Join();
    shadowThread.Join();
    dictionaryThread.Join();
    *result = pl.failed && coderResult == 0 ? int16_t{QTX_ERR_NO_MEMORY} : coderResult;
    return true;
}

} // namespace qtx::lzw
