/* receipt.c - a C program built against the installed headers and the
 * import library (libdflib.dll.a, or dflib.lib) prints a receipt on the
 * in-process simulated printer: a handle on "sim:", one sale line, closed
 * in cash. It prints the receipt's paper (paper=-) and says "receipt
 * printed". */
#include <stdio.h>

#include <dflib/df_lib.h>

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "sim:paper=-";
    DfPrinter *p = NULL;
    if (DfOpen(device, 9600, NULL, &p) != 0) {
        fprintf(stderr, "receipt: cannot open %s\n", device);
        return 2;
    }
    int r = dfp_LBTRSHDR(p, 1);
    if (r == 0) r = dfp_LBTRSLN(p, 1, 0, "Chleb", "1", 'A', "3.50", "3.50", "0");
    if (r == 0) r = dfp_LBTREXIT(p, 1, 0, "KAS", "3.50", "3.50");
    DfClosePrinter(p);
    if (r != 0) {
        fprintf(stderr, "receipt: failed (%d)\n", r);
        return 1;
    }
    printf("receipt printed\n");
    return 0;
}
