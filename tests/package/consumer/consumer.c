/* Uses the installed library through its header: the version, a conversion
 * in memory, and an export called with an invalid designator. Compiles as C
 * and as C++. */
#include <qtxogif.h>

#include <stdio.h>
#include <string.h>

#ifndef QTX_EXPECT_VERSION
#error "define QTX_EXPECT_VERSION"
#endif

/* A 4 x 2 bitmap, 1 bit per pixel, two colours, rows padded to 4 bytes. */
static const unsigned char bitmap[] = {
    'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0,   /* file header */
    40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, /* info header */
    0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    2, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 255, 255, 255, 0,                    /* palette */
    0x50, 0, 0, 0, 0xA0, 0, 0, 0,                    /* rows, bottom first */
};

static int failures = 0;
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                              \
        }                                                            \
    } while (0)

int main(void) {
    CHECK(strcmp(QtxVersion(), QTX_EXPECT_VERSION) == 0);

    void* gif = NULL;
    size_t length = 0;
    int16_t rc = QtxConvertMemory(bitmap, sizeof bitmap, &gif, &length, NULL, NULL);
    CHECK(rc == QTX_OK);
    CHECK(gif != NULL && length > 13);
    if (gif != NULL && length > 13) {
        const unsigned char* g = (const unsigned char*)gif;
        CHECK(memcmp(g, "GIF87a", 6) == 0);
        CHECK(g[6] == 4 && g[8] == 2); /* logical screen 4 x 2 */
        CHECK(g[length - 1] == 0x3B);  /* trailer */
    }
    QtxFreeMemory(gif);

    static const char noName[2] = {0, 0}; /* an empty name, with its tag byte */
    CHECK(QTXSAVEGIF(noName, "out.gif", NULL) == QTX_ERR_INPUT_DESIGNATOR);
    CHECK(QtxResultMessage(QTX_ERR_INPUT_DESIGNATOR) != NULL);

    if (failures == 0) printf("consumer ok: qtxogif %s\n", QtxVersion());
    return failures == 0 ? 0 : 1;
}
