/* convert_file: converts one BMP file into a GIF file with QtxConvertFile and
 * shows the progress reports as they come.
 *
 *   convert_file INPUT.bmp OUTPUT.gif
 *
 * Exit status 0 on success, 1 when the conversion failed, 2 for bad usage. */
#include <qtxogif.h>

#include <stdio.h>

struct progress {
    unsigned reports; /* how many times the library called us */
    unsigned last;    /* the last value, 0 to 1000 */
};

/* Called at row ends with a value from 0 to 1000, and once with 1000 after a
 * successful conversion. Returning non-zero would cancel the conversion. */
static int16_t show_progress(uint16_t value, void* context) {
    struct progress* p = (struct progress*)context;
    p->reports++;
    p->last = value;
    fprintf(stderr, "\r%5.1f%%", value / 10.0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUT.bmp OUTPUT.gif\n", argv[0]);
        return 2;
    }
    struct progress p = {0, 0};
    int16_t rc = QtxConvertFile(argv[1], argv[2], show_progress, &p);
    if (p.reports > 0) fputc('\n', stderr);
    if (rc != QTX_OK) {
        fprintf(stderr, "%s: %s (code %d)\n", argv[1], QtxResultMessage(rc), rc);
        remove(argv[2]); /* a failed conversion can leave a partial file */
        return 1;
    }
    printf("%s -> %s: %u progress reports, last %u\n", argv[1], argv[2], p.reports, p.last);
    return 0;
}
