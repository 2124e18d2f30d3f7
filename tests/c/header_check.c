/* The public headers compile as C and link against the library. */
#include <stdio.h>

#include "df_lib.h"
#include "serial.h"

int main(void) {
    int2 len = 0;
    byte chk = DfCalcCheckSum("3#e", &len);
    if (chk != 0x8A || len != 3) return 1;
    if (DfCheckNumParam("123.45", 10, 8, 2) != 0) return 1;
    if (sizeof(gDF.RcvBuf) != DF_RCVBUF_SIZE) return 1;
    printf("ok\n");
    return 0;
}
