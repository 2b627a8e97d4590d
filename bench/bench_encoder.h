// Our encoder alone, on an image's indices in memory: a source over the array
// and a sink that counts (or keeps) the bytes, with the image described as
// the conversion describes it.
#pragma once

#include "bench_images.h"

#include <cstdint>
#include <string>
#include <vector>

// GifEncodeImageThrough: the callbacks as function objects, inlined (Counting:
// the rows handed over as spans, as the conversion does; Capture: a pixel at
// a time).
int16_t BenchEncodeCounting(const BenchImage& image, size_t* bytes);
int16_t BenchEncodeCapture(const BenchImage& image, std::vector<uint8_t>& out);
// The same with the callbacks through run-time pointers.
int16_t BenchEncodeCountingPointers(const BenchImage& image, size_t* bytes);
int16_t BenchEncodeCapturePointers(const BenchImage& image, std::vector<uint8_t>& out);

// The encoder into a real file stream of ours ("wb+"), closed at the end:
// one byte per OutputSink call, as the conversion writes, or (benchmark
// only) the same bytes gathered and handed to StreamWrite 256 at a time.
int16_t BenchEncodeToStream(const BenchImage& image, const std::string& path, bool gathered,
                            size_t* bytes);

// The LZW code stream alone on one thread, rows handed over as spans, with a
// direct next[code][pixel] array (4096 x 2^m codes) or the 32768-word hash
// as the dictionary: the bytes are the same, the time is not.
int16_t BenchEncodeDictionary(const BenchImage& image, bool direct, size_t* bytes);
