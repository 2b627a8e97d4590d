/* memory_host: converts a bitmap held in memory the way a host of the old
 * export filter does: the bitmap goes into a global block, two 14-byte memory
 * image designators and a 155-byte parameter block are filled by hand, and
 * QTXSAVEGIF hands the GIF back in a block named by the output designator.
 *
 *   memory_host OUTPUT.gif
 *
 * The picture is drawn here: an 8-bit bitmap of WIDTH x HEIGHT pixels whose
 * pixel (x, y), counted from the top left, has palette index (x + 2y) mod 64,
 * and whose palette entry i is red 4i, green 255 - 4i, blue 128. */
#include <qtxogif.h>

#include <stdio.h>
#include <string.h>

enum { WIDTH = 100, HEIGHT = 60, COLORS = 64 };

/* Both records are little-endian byte layouts, whatever the machine. */
static void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void put32(uint8_t* p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}
static uint32_t get32(const uint8_t* p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Writes the BMP file image (file header, 40-byte information header,
 * palette, rows bottom row first, each padded to 4 bytes) into bmp. */
static void draw_bitmap(uint8_t* bmp, uint32_t size, uint32_t stride) {
    uint32_t pixels = 14 + 40 + 4 * COLORS;
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp + 2, size);
    put32(bmp + 10, pixels);
    put32(bmp + 14, 40);
    put32(bmp + 18, WIDTH);
    put32(bmp + 22, HEIGHT);
    put16(bmp + 26, 1);  /* planes */
    put16(bmp + 28, 8);  /* bits per pixel */
    put32(bmp + 46, COLORS);
    for (int i = 0; i < COLORS; i++) {
        uint8_t* q = bmp + 54 + 4 * i; /* blue, green, red, reserved */
        q[0] = 128;
        q[1] = (uint8_t)(255 - 4 * i);
        q[2] = (uint8_t)(4 * i);
    }
    for (int y = 0; y < HEIGHT; y++) {
        uint8_t* row = bmp + pixels + (uint32_t)(HEIGHT - 1 - y) * stride;
        for (int x = 0; x < WIDTH; x++) row[x] = (uint8_t)((x + 2 * y) % COLORS);
    }
}

static int16_t show_progress(uint16_t value, void* context) {
    (void)context;
    printf("progress %u\n", value);
    return 0; /* non-zero would cancel the conversion */
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.gif\n", argv[0]);
        return 2;
    }

    /* The bitmap, in a block of the library's. */
    uint32_t stride = (WIDTH + 3) / 4 * 4;
    uint32_t size = 14 + 40 + 4 * COLORS + stride * HEIGHT;
    uint16_t bitmapBlock = QtxBlockAlloc(size); /* zero-filled */
    if (bitmapBlock == 0) {
        fprintf(stderr, "no memory\n");
        return 1;
    }
    draw_bitmap((uint8_t*)QtxBlockAddress(bitmapBlock), size, stride);

    /* Input designator: byte 0 is 0, byte 1 'm', then the block's far
     * pointer and the image size. Discard flag 0: the block comes back. */
    uint8_t input[QTX_DESIGNATOR_SIZE] = {0};
    input[QTX_DESIGNATOR_TAG] = 'm';
    put32(input + QTX_DESIGNATOR_DATA, QtxBlockFarPointer(bitmapBlock));
    put32(input + QTX_DESIGNATOR_LENGTH, size);

    /* Output designator: no block yet; the library creates one. */
    uint8_t output[QTX_DESIGNATOR_SIZE] = {0};
    output[QTX_DESIGNATOR_TAG] = 'm';

    /* Parameter block: the progress function's code address and a range of
     * 0 to 100. The library reads no other byte. */
    uint8_t hostBlock[QTX_HOST_BLOCK_SIZE] = {0};
    uint32_t progress = QtxRegisterProgress(show_progress, NULL);
    put32(hostBlock + QTX_HOST_PROGRESS_CALLBACK, progress);
    put16(hostBlock + QTX_HOST_PROGRESS_END, 100);
    put16(hostBlock + QTX_HOST_PROGRESS_START, 0);

    int16_t rc = QTXSAVEGIF(input, output, hostBlock);
    QtxUnregisterProgress(progress);

    /* Whatever the result, the designators now name the blocks the host
     * owns: the bitmap's again, and the GIF's (possibly partial on failure). */
    QtxBlockFree(QtxBlockFromFarPointer(get32(input + QTX_DESIGNATOR_DATA)));
    uint16_t gifBlock = QtxBlockFromFarPointer(get32(output + QTX_DESIGNATOR_DATA));
    uint32_t gifLength = get32(output + QTX_DESIGNATOR_LENGTH);

    int status = 0;
    if (rc != QTX_OK) {
        fprintf(stderr, "conversion failed: %s (code %d)\n", QtxResultMessage(rc), rc);
        status = 1;
    } else {
        FILE* f = fopen(argv[1], "wb");
        const void* gif = QtxBlockAddress(gifBlock);
        if (f == NULL || fwrite(gif, 1, gifLength, f) != gifLength || fclose(f) != 0) {
            perror(argv[1]);
            status = 1;
        } else {
            printf("wrote %s: %dx%d, %lu bytes of GIF\n", argv[1], WIDTH, HEIGHT,
                   (unsigned long)gifLength);
        }
    }
    QtxBlockFree(gifBlock);
    return status;
}
