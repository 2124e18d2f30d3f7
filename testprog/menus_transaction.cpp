// menus_transaction.cpp - the transactions menu: three complete sample
// receipts (block receipt with cash and card, on-line receipt with a deposit
// taken, receipt with a cancelled line).
#include <stdio.h>

#include "console.h"
#include "dftest.h"

namespace {

// Item numbers of the sample; the 0 marks the place of the special step.
const byte kLinie[6] = {1, 2, 3, 0, 4, 5};

// Hundredths as the decimal text the library takes: 777 -> "7.77". Integer
// arithmetic stays exact for every 32-bit amount.
void AmountText(char *aBuf, size_t aSize, word4 aHundredths) {
    // The two-digit padding keeps the leading zero of the fraction: 705 gives "7.05" and 5 gives
    // "0.05". The largest 32-bit amount takes 11 characters plus the terminator, so the 16-byte
    // buffers of RunReceipt hold it.
    snprintf(aBuf, aSize, "%lu.%02lu", (unsigned long)(aHundredths / 100),
             (unsigned long)(aHundredths % 100));
}

// Sends one receipt: the header, the lines, then the closing that fits the mode, or a cancellation
// once a line or the deposit has failed. The menu passes TrMode 1 for the block receipt and 0 for
// the other two, and sets Storno only together with TrMode 0. CheckRetCode may end the program on
// a signal, so the steps after it are not certain to run.
void RunReceipt(byte TrMode, byte Storno) {
    byte linie[6];
    byte nrofl = sizeof(linie);
    byte n, i, hdr, nrl;
    byte stornuj = 0, zestorn = 0;
    word4 w_ilosc, w_cena, w_brutto;
    word4 w_total = 0, w_kaucja = 0, w_gotowka, w_karta;
    char nazwa[32];
    char ilosc[16], cena[16], brutto[16];
    char total[16], kaucja[16] = "0", gotowka[16], karta[16];
    int RetI;

    for (n = 0; n < nrofl; n++) linie[n] = kLinie[n];
    // Block mode announces its line count in advance: (6 - 1 + 0) * 1 = 5, as the zero entry sends
    // no line there. With TrMode 0 the product is 0.
    hdr = (byte)((nrofl - 1 + Storno) * TrMode);

    Disp_Sequence("LBTRSHDR");
    printf("Pl = %d\n\n", hdr);
    RetI = df_LBTRSHDR(hdr);
    CheckRetCode(RetI);
    if (RetI != 0) {
        // No receipt was opened, so there is nothing to cancel.
        Disp_PressAnyKey();
        return;
    }

    for (n = 0; n < nrofl; n++) {
        i = linie[n];
        if (i == 0) {
            if (Storno) {
                stornuj = 1;
                // The zero entry stands at n = 3, so this picks item 3 again. A zero in first
                // place would read before the array, so it must follow a real item.
                i = linie[n - 1];  // cancel the line just sent
            } else if (TrMode) {
                continue;
            } else {
                // Being non-zero also selects the deposit closing after the loop.
                w_kaucja = 777;
                AmountText(kaucja, sizeof(kaucja), w_kaucja);
                Disp_Sequence("LBDEP+ (LBDEP_P)");
                printf("Pl = %d\n\n", hdr);
                RetI = df_LBDEP_P(kaucja, "1", "1");
                CheckRetCode(RetI);
                if (RetI != 0) break;
                continue;
            }
        }

        w_ilosc = i;
        // Counted in hundredths: item 3 costs (3 + 0 + 1) * 100 / 2 = 200, that is 2.00, with
        // TrMode 0 and 2.50 with TrMode 1. The largest product is 700, far inside 16 bits.
        int2 cena16 = (int2)((int2)(i + TrMode + 1) * 100);  // the price rule in 16 bits
        cena16 = (int2)(cena16 / 2);
        w_cena = (word4)(int4)cena16;
        w_brutto = w_ilosc * w_cena;
        // The cancelled amount has to leave the total sent at the end: 1.00 + 3.00 + 6.00 - 6.00 +
        // 10.00 + 15.00 = 29.00.
        if (stornuj)
            w_total -= w_brutto;
        else
            w_total += w_brutto;

        snprintf(nazwa, sizeof(nazwa), "Towar%d", i);
        snprintf(ilosc, sizeof(ilosc), "%d", i);
        AmountText(cena, sizeof(cena), w_cena);
        AmountText(brutto, sizeof(brutto), w_brutto);

        // With Storno the numbers sent are 1, 2, 3, 0, 5, 6: the cancelling line carries 0, and
        // the items after it move up by one.
        if (stornuj)
            nrl = 0;
        else
            nrl = (byte)(i + (zestorn ? 1 : 0));
        if (stornuj) {
            // Cleared after a single line, or items 4 and 5 would be subtracted too; zestorn stays
            // set for the numbering.
            stornuj = 0;
            zestorn = 1;
        }

        Disp_Sequence("LBTRSLN");
        printf("Pi = %d\n", nrl);
        printf("Nazwa: %s\n", nazwa);
        printf("Ilosc: %s\n", ilosc);
        printf("Cena: %s\n", cena);
        printf("Brutto: %s\n\n", brutto);
        RetI = df_LBTRSLN(nrl, 0, nazwa, ilosc, 'A', cena, brutto, "0");
        CheckRetCode(RetI);
        if (RetI != 0) break;
    }

    // RetI holds the result of the last call in the loop, a line or the deposit, so one test
    // covers both ways of breaking out.
    if (RetI != 0) {
        Disp_Sequence("LBTREXITCAN");
        RetI = df_LBTREXITCAN(0);
        CheckRetCode(RetI);
    } else {
        AmountText(total, sizeof(total), w_total);
        if (w_kaucja != 0) {
            Disp_Sequence("LBTRXEND");
            printf("Total = %s\n", total);
            printf("Przyjecie = %s\n\n", kaucja);
            RetI = df_LBTRXEND(2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, "KAS", "Dziekujemy,",
                               "Zapraszamy ponownie", nullptr, nullptr, nullptr, nullptr, total,
                               nullptr, nullptr, nullptr, nullptr, nullptr, kaucja, nullptr,
                               nullptr);
            CheckRetCode(RetI);
        } else if (Storno) {
            Disp_Sequence("LBTREXIT");
            printf("Total = %s\n\n", total);
            RetI = df_LBTREXIT(1, 0, "KAS", total, total);
            CheckRetCode(RetI);
        } else {
            // Subtracting instead of halving twice keeps the two parts equal to the total: 4250
            // splits into 2125 and 2125, while 4251 would give 2125 and 2126.
            w_gotowka = w_total >> 1;  // the odd hundredth goes to the card
            w_karta = w_total - w_gotowka;
            AmountText(gotowka, sizeof(gotowka), w_gotowka);
            AmountText(karta, sizeof(karta), w_karta);
            Disp_Sequence("LBTRXEND");
            printf("Total = %s\n", total);
            printf("Gotowka = %s\n", gotowka);
            printf("Karta = %s\n\n", karta);
            RetI = df_LBTRXEND(2, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, "KAS", "Dziekujemy,",
                               "Zapraszamy ponownie", nullptr, "Karta", nullptr, nullptr, total,
                               nullptr, gotowka, karta, nullptr, nullptr, kaucja, nullptr,
                               nullptr);
            CheckRetCode(RetI);
        }
    }
    Disp_PressAnyKey();
}

}  // namespace

// the item lines, each with its key as the one argument
static const char *const kItems[] = {
    "%c - Transakcja blokowa (z formami platnosci)\n",
    "%c - Transakcja on-line (z pobraniem kaucji)\n",
    "%c - Transakcja ze stornowaniem\n",
};

void Menu_Transaction(void) {
    byte exit = 0;
    byte dnp = 0;
    byte kbdchar;
    byte TrMode = 0;
    byte Storno = 0;

    while (!exit) {
        kbdchar = Submenu_Key(&dnp, kItems, 3);
        // Both flags outlive a pass of the loop, so without this reset a block receipt would turn
        // the next on-line one into block mode.
        TrMode = 0;
        Storno = 0;
        switch (kbdchar) {
        case '0':
            exit = 1;
            break;
        case '1':
            TrMode = 1;
            RunReceipt(TrMode, Storno);
            break;
        case '2':
            RunReceipt(TrMode, Storno);
            break;
        case '3':
            Storno = 1;
            RunReceipt(TrMode, Storno);
            break;
        default:
            dnp = 1;
            break;
        }
    }
}
