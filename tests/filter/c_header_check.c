/* The public header compiles as C; this file is built by the C compiler. */
#include "qtxogif.h"

int QtxHeaderCheckFromC(void) {
    uint8_t block[QTX_HOST_BLOCK_SIZE] = {0};
    const char none[2] = {0, 0};
    block[QTX_HOST_PROGRESS_END] = 100;
    return QTXSAVEGIF(none, none, block) == QTX_ERR_INPUT_DESIGNATOR &&
           QtxResultMessage(QTX_ERR_NO_PALETTE)[0] != 0 && QtxVersion()[0] != 0;
}
