/* dfclock.c - reads the printer's clock: the smallest C program on dflib.
 *
 * The printer is on port 1: the device named by DF_COM1 (for example the one
 * dfsim prints), else /dev/ttyS0. */
#include <stdio.h>

#include <df_lib.h>

int main(void) {
    byte y, m, d, h, mi;
    int r;

    /* 9600 bit/s, no traffic log */
    if (DfInit(1, 9600, NULL) != 0) {
        fprintf(stderr, "dfclock: cannot open the printer link\n");
        return 2;
    }
    r = df_LBSENDCK(&y, &m, &d, &h, &mi);
    if (r == 0)
        printf("20%02d-%02d-%02d %02d:%02d\n", y, m, d, h, mi);
    else if (r == DF_ERR_PRINTER)
        fprintf(stderr, "dfclock: the printer refused: error %d\n", df_GetLastError());
    else
        fprintf(stderr, "dfclock: no answer from the printer (%d)\n", r);
    DfClose();
    return r == 0 ? 0 : 1;
}
