// Decodes a GIF with giflib (DGifSlurp), the peer that checks our output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DecodedGif {
    bool ok = false;
    std::string error;
    int screenWidth = 0, screenHeight = 0;
    int colorResolution = 0;
    std::vector<uint8_t> colorTable; // r, g, b per entry, global table
    int imageCount = 0;
    int width = 0, height = 0;
    bool interlace = false;
    std::vector<uint8_t> pixels;     // indices of the first image, row by row
};

DecodedGif DecodeGif(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
