/* receipt.c - a whole receipt on a printer handle: the header, three sale
 * lines, the closing with two payment forms and the change.
 *
 *   receipt [DEVICE]     DEVICE: a path, COM1..COM4, tcp:HOST:PORT, rfc2217:HOST:PORT
 *                        or sim:[OPTIONS] (the default: the library's simulated printer)
 *
 *   cc receipt.c $(pkg-config --cflags --libs dflib) -o receipt
 *   ./receipt sim:paper=-          # the simulated printer's paper on standard output
 *
 * Prints "printed: total 18.96, change 1.04" and ends with 0, or names the
 * failing step with the library's text for its return code and ends with 1.
 */
#include <stdio.h>

#include <df_lib.h>

/* One failed step: its name, the library's text, and the printer's own error
 * number when the printer refused the command (-10). */
static int failed(DfPrinter *p, const char *step, int rc) {
    fprintf(stderr, "receipt: %s: %s", step, DfErrorText(rc, "en"));
    if (rc == DF_ERR_PRINTER)
        fprintf(stderr, " (printer error %d)", dfp_GetLastError(p));
    fputc('\n', stderr);
    return rc;
}

/* The sale: name, quantity, VAT letter, unit price, gross (quantity x price),
 * discount kind (0 none, 2 a percentage off) and its value. */
struct sale {
    const char *name, *quantity;
    char vat;
    const char *price, *gross;
    byte discountKind;
    const char *discount;
};

static const struct sale sales[] = {
    {"Chleb", "2", 'A', "3.50", "7.00", 0, NULL},
    {"Mleko", "1", 'A', "2.20", "2.20", 2, "10"}, /* 10 % off: 1.98 */
    {"Ser", "0.25kg", 'B', "39.90", "9.98", 0, NULL}, /* 9.975 rounded half up */
};
#define NSALES ((int)(sizeof sales / sizeof sales[0]))

static int print_receipt(DfPrinter *p) {
    int rc = dfp_LBTRSHDR(p, NSALES); /* open a receipt of 3 announced lines */
    if (rc != 0)
        return failed(p, "dfp_LBTRSHDR (the header)", rc);

    for (int i = 0; i < NSALES; i++) {
        const struct sale *s = &sales[i];
        rc = dfp_LBTRSLN(p, (byte)(i + 1), s->discountKind, s->name, s->quantity, (byte)s->vat, s->price,
                         s->gross, s->discount);
        if (rc != 0) {
            failed(p, "dfp_LBTRSLN (a sale line)", rc);
            dfp_LBTREXITCAN(p, 0); /* a refused line: cancel the receipt */
            return rc;
        }
    }

    /* 7.00 + 1.98 + 9.98 = 18.96, paid 10.00 in cash and 10.00 by card:
     * 1.04 change (only cash gives change). */
    rc = dfp_LBTRXEND(p,
                      1,            /* aPn: one footer line, aLinia1 */
                      0,            /* aPc: no meaning in the library or dfsim */
                      0,            /* aPy: no meaning in the library or dfsim */
                      0,            /* aPx: no discount on the whole receipt */
                      1,            /* aPg: a cash payment, aWplata */
                      1,            /* aPk: a card payment, aKarta with aNazwaKarty */
                      0,            /* aPz: no cheque */
                      0,            /* aPb: no voucher */
                      0,            /* aPo1: no container deposits taken */
                      0,            /* aPo2: no container deposits given back */
                      1,            /* aPr: the change, aReszta, is given */
                      "K1",         /* aKod: the till's code, printed at the end */
                      "Dziekujemy", /* aLinia1: the footer line */
                      "",           /* aLinia2 */
                      "",           /* aLinia3 */
                      "Karta",      /* aNazwaKarty: the card's name */
                      "",           /* aNazwaCzeku: the cheque's name (none) */
                      "",           /* aNazwaBonu: the voucher's name (none) */
                      "18.96",      /* aTotal: the sum of the lines */
                      "0",          /* aRabat: the whole receipt's discount (none) */
                      "10.00",      /* aWplata: paid in cash */
                      "10.00",      /* aKarta: paid by card */
                      "0",          /* aCzek: by cheque */
                      "0",          /* aBon: by voucher */
                      "0",          /* aPrzyjecie: deposits taken */
                      "0",          /* aWydanie: deposits given back */
                      "1.04");      /* aReszta: the change */
    if (rc != 0) {
        failed(p, "dfp_LBTRXEND (the closing)", rc);
        dfp_LBTREXITCAN(p, 0);
        return rc;
    }
    return 0;
}

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "sim:";
    DfPrinter *p;
    /* 9600 bit/s, no traffic log; waits at most 20 s for the printer */
    if (DfOpen(device, 9600, NULL, &p) != 0) {
        fprintf(stderr, "receipt: cannot open %s (the trace above says why)\n", device);
        return 1;
    }
    if (!dfp_Online(p))
        fprintf(stderr, "receipt: %s did not answer on line yet; trying all the same\n", device);
    int rc = print_receipt(p);
    if (rc == 0)
        printf("printed: total 18.96, change 1.04\n");
    DfClosePrinter(p);
    return rc == 0 ? 0 : 1;
}
