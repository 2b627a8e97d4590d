/* qtxogif: Windows bitmaps to GIF87a: palettized ones of 1, 2, 4 or 8 bits
 * per pixel, and true colour of 16, 24 or 32 bits (an exact palette where
 * the colours fit, else quantised).
 *
 * Plain C, usable from C and C++. The three exports keep the calling
 * convention of the original filter: a host passes an input and an output
 * designator (a file name, or a memory image designator) and a parameter
 * block through which progress is reported; they read the filter's layouts
 * alone (1, 4 or 8 bits). QtxConvertFile, QtxConvertMemory and their Ex
 * forms are the calls for modern hosts and read every layout; wherever the
 * exports convert, they write the same bytes.
 *
 * Threads: QtxConvertFile and QtxConvertMemory may run on any number of
 * threads at once, each call on a context of its own; the host services are
 * safe from any thread. The exports share one module-wide context, as the
 * filter always has: calls from several threads run one at a time. An export
 * called from a progress function of an export's conversion on the same
 * thread is refused with QTX_ERR_INPUT_OPEN (10); a convenience call from a
 * progress function runs on its own context. See docs/API.md.
 */
#ifndef QTXOGIF_H
#define QTXOGIF_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QTX_API
#elif defined(__GNUC__)
#define QTX_API __attribute__((visibility("default")))
#else
#define QTX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: the closed set that every conversion returns. A progress
 * function's non-zero result cancels the conversion and is returned as is;
 * one that throws (a C++ host) cancels with -1. */
enum {
    QTX_OK = 0,
    QTX_ERR_BAD_OPTIONS = 2,       /* an options record too short or out of range (the Ex calls) */
    QTX_ERR_INPUT_DESIGNATOR = 3,  /* input designator null or invalid */
    QTX_ERR_OUTPUT_DESIGNATOR = 4, /* output designator null or invalid */
    QTX_ERR_INPUT_SEEK = 7,        /* the pixel data cannot be reached */
    QTX_ERR_INPUT_READ = 8,        /* a header, palette entry or row could not be read */
    QTX_ERR_INPUT_OPEN = 10,       /* the input cannot be opened */
    QTX_ERR_OUTPUT_WRITE = 13,     /* a byte of the GIF could not be written */
    QTX_ERR_OUTPUT_OPEN = 14,      /* the output cannot be opened or created */
    QTX_ERR_OUTPUT_CLOSE = 21,     /* closing the output failed after a good encoding */
    QTX_ERR_NO_MEMORY = 64,        /* no memory for the row buffer or the LZW table */
    QTX_ERR_BAD_LAYOUT = 300,      /* inconsistent layout, or too large (convenience calls) */
    QTX_ERR_UNSUPPORTED = 350,     /* not a supported bitmap */
    QTX_ERR_NO_PALETTE = 351       /* the bitmap has no palette */
};

/* HostParamBlock: the host's record, at least QTX_HOST_BLOCK_SIZE bytes,
 * little-endian. The library reads only these three fields. */
#define QTX_HOST_BLOCK_SIZE 155
#define QTX_HOST_PROGRESS_CALLBACK 11 /* uint32: code address from QtxRegisterProgress */
#define QTX_HOST_PROGRESS_END 151     /* uint16: value reported when done */
#define QTX_HOST_PROGRESS_START 153   /* uint16: value for no rows done */

/* MemoryImageDesignator: stands where a file name would, for an image held in
 * a global block. Byte 0 is 0 and byte 1 is 'm'. */
#define QTX_DESIGNATOR_SIZE 14
#define QTX_DESIGNATOR_TAG 1      /* uint8: 'm' */
#define QTX_DESIGNATOR_DATA 4     /* uint32: far pointer selector:offset, or 0 */
#define QTX_DESIGNATOR_LENGTH 8   /* int32: size of the image in bytes */
#define QTX_DESIGNATOR_DISCARD 12 /* int16: nonzero releases the block at close */

/* The exports. The arguments are real pointers on this platform: input and
 * output point to a zero-terminated file name or to a designator; hostBlock
 * to a parameter block, or is null for no progress reports. An argument whose
 * first byte is 0 is taken for a designator, so its second byte must be
 * readable too (pass at least two zero bytes for "no name"). File names may
 * be of any length. */
QTX_API int16_t QTXSAVEGIF(const void* input, const void* output, const void* hostBlock);
QTX_API int16_t QTXEXPORTFILTER(const void* input, const void* output, const void* hostBlock);
QTX_API int16_t WEP(int16_t exitCode);

/* Host services: global blocks for designators. A block is named by a 16-bit
 * handle; its far pointer (for bytes 4-7 of a designator) is handle << 16. */
QTX_API uint16_t QtxBlockAlloc(uint32_t size); /* zero-filled; 0 on failure */
QTX_API void* QtxBlockAddress(uint16_t block); /* null for an unknown block */
QTX_API uint32_t QtxBlockSize(uint16_t block); /* 0 for an unknown block */
QTX_API void QtxBlockFree(uint16_t block);
QTX_API uint32_t QtxBlockFarPointer(uint16_t block);   /* selector:0 */
QTX_API uint16_t QtxBlockFromFarPointer(uint32_t far); /* 0 unless it names a live block */

/* Progress: register a function to get the 32-bit code address that goes into
 * bytes 11-14 of the parameter block. The function receives the progress
 * value and the context given here; a non-zero result cancels. */
typedef int16_t (*QtxProgressFn)(uint16_t value, void* context);
QTX_API uint32_t QtxRegisterProgress(QtxProgressFn fn, void* context); /* 0 on failure */
QTX_API void QtxUnregisterProgress(uint32_t codeAddress);

/* Convenience for modern hosts. Progress runs from 0 to 1000; the function
 * may be null.
 *
 * QtxConvertFile leaves no partial output: a regular file (or a new one,
 * also behind a symbolic link) is written to a temporary file beside it and
 * renamed into place on success, so after a failure or a cancel nothing new
 * is left and an existing file is unchanged. Devices, FIFOs, pipes and
 * sockets are written directly, as is a name of one of the process's own
 * descriptors (/dev/stdout, /proc/self/fd/N), through that descriptor. An
 * output that is the input (a file, a FIFO or a pipe), by any name, gives 14
 * before anything is written. Inputs that cannot be positioned (a FIFO) are
 * read once into memory, no further than the bitmap's headers declare. A
 * new file gets 0666 less the umask in force; a replaced one keeps its
 * mode, ACL, extended attributes, and owner and group where the process may
 * set them. See docs/API.md for the details.
 *
 * QtxConvertMemory converts a whole BMP file image held in memory. On success
 * *gif points to memory of *gifLength bytes from malloc, which the caller
 * releases with QtxFreeMemory (or free); on failure *gif is null and
 * *gifLength 0. The bitmap is read where it lies (not copied) and must not
 * change during the call. Besides the filter's codes it returns 64 when
 * memory for the GIF cannot be had. The GIF is written straight into the
 * buffer returned, not into a memory image, so it may be of any size up to
 * 2^31 - 1 bytes; a larger one gives 300 (too large for the converter). */
QTX_API int16_t QtxConvertFile(const char* inputPath, const char* outputPath,
                               QtxProgressFn progress, void* context);
QTX_API int16_t QtxConvertMemory(const void* bitmap, size_t bitmapLength, void** gif,
                                 size_t* gifLength, QtxProgressFn progress, void* context);
QTX_API void QtxFreeMemory(void* gif); /* null is allowed */

/* Options for QtxConvertFileEx and QtxConvertMemoryEx, versioned by size: set
 * `size` to sizeof(QtxOptions) and leave every other field 0 for the
 * defaults. Fields may be added at the end; a record shorter than
 * QTX_OPTIONS_MIN_SIZE, or with a value out of range, gives
 * QTX_ERR_BAD_OPTIONS. The calls write the fields marked "out" (when the
 * record is long enough to hold them) on every return, success or failure. */
enum {
    QTX_DITHER_FLOYD_STEINBERG = 0, /* error diffusion, serpentine scan: the default */
    QTX_DITHER_NONE = 1             /* nearest palette colour */
};
enum {
    QTX_PALETTE_BITMAP = 0,   /* the bitmap's own colour table (1 to 8 bits) */
    QTX_PALETTE_EXACT = 1,    /* true colour of at most `colors` colours: every pixel exact */
    QTX_PALETTE_QUANTISED = 2 /* true colour reduced to `colors` colours */
};
#define QTX_PIXELS_UNLIMITED UINT64_MAX

typedef struct QtxOptions {
    uint32_t size;           /* sizeof(QtxOptions) */
    uint16_t colors;         /* true colour: most colours, 2 to 256; 0 = 256 */
    uint16_t dither;         /* QTX_DITHER_*: how a quantised image is mapped */
    /* The largest number of pixels a compressed (RLE) bitmap may declare
     * beyond what its data can fill (255 pixels per two bytes): 0 = the
     * library's default, 2^26; QTX_PIXELS_UNLIMITED = no limit. Larger ones
     * give QTX_ERR_BAD_LAYOUT. */
    uint64_t maxPixels;
    QtxProgressFn progress;  /* 0 to 1000 on the calling thread; may be null */
    void* context;           /* passed to progress */
    /* out: what was read, where the headers could be read (else 0). */
    int32_t reason;          /* errno behind a failure, 0 when none */
    uint32_t width;
    uint32_t height;
    uint16_t bitsPerPixel;   /* of the bitmap: 1, 2, 4, 8, 16, 24 or 32 */
    uint16_t paletteKind;    /* QTX_PALETTE_* */
    uint16_t paletteSize;    /* entries of the GIF's colour table that are used */
    uint16_t reserved;
    uint64_t gifLength;      /* bytes of the GIF written, on success */
} QtxOptions;
#define QTX_OPTIONS_MIN_SIZE offsetof(QtxOptions, reason) /* the inputs */

/* QtxConvertFile and QtxConvertMemory with options (null for the defaults,
 * with no progress). They read true colour (16, 24 and 32 bits) as well:
 * an image of at most `colors` colours (256) gets exactly those; one of
 * more is quantised to `colors` and dithered unless asked not to be. An alpha
 * channel is ignored (GIF87a has no transparency). */
QTX_API int16_t QtxConvertFileEx(const char* inputPath, const char* outputPath, QtxOptions* options);
QTX_API int16_t QtxConvertMemoryEx(const void* bitmap, size_t bitmapLength, void** gif,
                                   size_t* gifLength, QtxOptions* options);

/* A short English sentence for a result code, without a final full stop.
 * Values outside the closed set are a progress function's cancel. */
QTX_API const char* QtxResultMessage(int16_t code);
QTX_API const char* QtxVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* QTXOGIF_H */
