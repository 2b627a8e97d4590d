// One conversion between files, pipes and devices, for QtxConvertFile and
// the qtxogif command: the input is read by name when it is a regular file,
// in place through a descriptor of a regular file (standard input redirected
// from one), and once into memory otherwise (a FIFO, a pipe, a socket, a
// terminal); the output goes through OutputFile, or in order to a caller's
// descriptor.
//
// Free, within its contract: no partial output, the same-file refusal
// (tests/filter/, tests/tool/, tests/hostile/).
#pragma once

#include <cstdint>

#include "filter/options.h"
#include "qtxogif.h"

namespace qtx {

struct FileConversion {
    // The input: a path, or when it is null a descriptor read to its end
    // (in place, from its offset, when it is a regular file; it stays open).
    const char* inputPath = nullptr;
    int inputDescriptor = -1;
    // The output: a path, or when it is null a descriptor that gets the GIF
    // in order as it is made (it stays open).
    const char* outputPath = nullptr;
    int outputDescriptor = -1;
    ConversionOptions options; // the progress function included
    // Out: what was read and written, and why a bitmap was refused.
    ConversionInfo info;

    // After a failure: the errno value behind it when the system gave one,
    // and whether the output was refused for being the input itself (14).
    int error = 0;
    bool sameFile = false;
};

// Runs on a record of its own, with the full bitmap reader, so any number
// of threads may call it at once. The result code, from the closed set: 10
// for an input that cannot be opened or read (or is a folder), 14 for an
// output that cannot be opened or is the input, 21 when the finished GIF
// cannot be put in place, else the conversion's own. After any failure no
// new file is left, and an existing output file is unchanged.
int16_t ConvertFiles(FileConversion& c);

} // namespace qtx
