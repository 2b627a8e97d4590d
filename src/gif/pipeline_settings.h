// What one encoding's pipeline is told beside its threads, and what it tells
// back: settings for tests and benchmarks, carried with the encoder's state
// (GifEncoderState::pipeline), so that they reach only that encoding and the
// encodings beside it keep their own. The defaults are the library's.
//
// Free: none of them changes a byte, code or progress call, only the
// threads they are made with (tests/gif/lzw_differential_test.cpp,
// tests/threads/pipeline_test.cpp, threads_test.cpp).
#pragma once

#include <atomic>

namespace qtx::lzw {

// What an encoding's pipeline did. Atomic, so that a test may hand the same
// counts to encodings running side by side.
struct PipelineCounts {
    std::atomic<long> stretches{0}; // started on several threads
    std::atomic<long> restarts{0};  // stretches started again after a give-up
    std::atomic<long> joins{0};     // encodings that started on one thread and joined later
    std::atomic<long> fallbacks{0}; // stretches that gave way to one thread
};

struct PipelineSettings {
    // Give way to one thread after this many cycles packed in a stretch, as
    // a starved stretch does (-1: never).
    long giveWayAfter = -1;
    // Give way when the threads do not get their cores. Tests that count
    // stretches turn it off, so that a loaded machine cannot change what
    // they see.
    bool starvationTest = true;
    PipelineCounts* counts = nullptr; // null: not counted
};

} // namespace qtx::lzw
