// One whole conversion of each kind, run under valgrind by CTest: file to
// file, memory to memory, file to memory, memory to file, QtxConvertFile and
// QtxConvertMemory. All must succeed with the same bytes; valgrind fails the
// test on any memory error or leak, and the program itself on a descriptor
// left open.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace {
size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += !entry.is_directory();
    return n;
}
} // namespace

int main() {
    const size_t descriptors = OpenDescriptors();
    // Large enough for table resets and a GIF of more than one page.
    BmpSpec spec;
    spec.bitCount = 8;
    spec.width = 230;
    spec.height = 170;
    spec.pixels = PatternPixels(spec.width, spec.height, spec.bitCount);
    const std::vector<uint8_t> bmp = BuildBmp(spec);

    int failures = 0;
    auto check = [&](const char* kind, int16_t code, const std::vector<uint8_t>& gif,
                     const std::vector<uint8_t>& reference) {
        if (code != 0 || gif != reference) {
            std::fprintf(stderr, "%s: code %d, %zu bytes\n", kind, code, gif.size());
            ++failures;
        }
    };

    const ConversionResult files = ConvertBytes(bmp, Medium::File, Medium::File, nullptr, "vg");
    if (files.code != 0 || !DecodeGif(files.gif).ok) {
        std::fprintf(stderr, "file to file: code %d\n", files.code);
        return 1;
    }
    const ConversionResult memory = ConvertBytes(bmp, Medium::Memory, Medium::Memory, nullptr, "vg");
    check("memory to memory", memory.code, memory.gif, files.gif);
    const ConversionResult fileToMemory = ConvertBytes(bmp, Medium::File, Medium::Memory, nullptr, "vg");
    check("file to memory", fileToMemory.code, fileToMemory.gif, files.gif);
    const ConversionResult memoryToFile = ConvertBytes(bmp, Medium::Memory, Medium::File, nullptr, "vg");
    check("memory to file", memoryToFile.code, memoryToFile.gif, files.gif);

    const std::string in = ScratchPath("vg-api.bmp"), out = ScratchPath("vg-api.gif");
    WriteFileBytes(in, bmp);
    auto progress = [](uint16_t, void*) -> int16_t { return 0; };
    const int16_t fileCode = QtxConvertFile(in.c_str(), out.c_str(), progress, nullptr);
    check("QtxConvertFile", fileCode, ReadFileBytes(out), files.gif);

    void* gif = nullptr;
    size_t length = 0;
    const int16_t memoryCode = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, progress, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(gif);
    check("QtxConvertMemory", memoryCode, bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{},
          files.gif);
    QtxFreeMemory(gif);
    if (OpenDescriptors() != descriptors) {
        std::fprintf(stderr, "%zu descriptors left open\n", OpenDescriptors() - descriptors);
        ++failures;
    }
    return failures ? 1 : 0;
}
