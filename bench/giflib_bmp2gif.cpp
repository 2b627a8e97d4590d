// giflib as a BMP to GIF converter, for the process-level comparison and the
// peak-memory figure: like ours it holds one stored row at a time, reads the
// rows bottom-up through the file and hands each to EGifPutLine.
#include "bench_io.h"

#include <gif_lib.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s in.bmp out.gif\n", argv[0]);
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 1;
    std::fseek(in, 0, SEEK_END);
    long length = std::ftell(in);
    std::vector<uint8_t> head(14 + 124 + 1024);
    std::fseek(in, 0, SEEK_SET);
    size_t got = std::fread(head.data(), 1, head.size(), in);
    BmpView view;
    if (length < 0 || !ParseBmp(head.data(), got, static_cast<size_t>(length), view)) return 1;

    int error = 0;
    GifFileType* gif = EGifOpenFileName(argv[2], false, &error);
    if (!gif) return 1;
    int colorBits = view.bitCount;
    GifColorType colours[256] = {};
    for (size_t i = 0; i < view.palette.size(); ++i)
        colours[i] = {view.palette[i].red, view.palette[i].green, view.palette[i].blue};
    ColorMapObject* map = GifMakeMapObject(1 << colorBits, colours);
    bool ok = map && EGifPutScreenDesc(gif, view.width, view.height, colorBits, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, view.width, view.height, false, nullptr) == GIF_OK;
    std::vector<uint8_t> stored(view.stride), row(view.width);
    for (int r = view.height - 1; ok && r >= 0; --r) {
        ok = std::fseek(in, static_cast<long>(view.pixelOffset + view.stride * r), SEEK_SET) == 0 &&
             std::fread(stored.data(), 1, stored.size(), in) == stored.size();
        UnpackBmpRow(view, stored.data(), row.data());
        ok = ok && EGifPutLine(gif, row.data(), view.width) == GIF_OK;
    }
    GifFreeMapObject(map);
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    std::fclose(in);
    return ok ? 0 : 1;
}
