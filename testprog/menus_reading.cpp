// menus_reading.cpp - the readings menu: the printer's clock, its type and
// version, the cash-register information and the fiscal-memory records.
#include <stdio.h>

#include "console.h"
#include "dftest.h"

namespace {

const byte kCashFields = 26;    // fields of the cash-register information
const byte kRecordFields = 17;  // fields of a fiscal-memory record we keep
const byte kLastRecordType = 25;

void ReadClock(void) {
    byte _y, _m, _d, _h, _mm;
    Disp_Sequence("LBSENDCK");
    int RetI = df_LBSENDCK(&_y, &_m, &_d, &_h, &_mm);
    CheckRetCode(RetI);
    if (RetI == 0)
        printf("Rok: %d, miesiac: %d, dzien: %d, godzina: %d, minuta: %d\n", _y, _m, _d, _h, _mm);
}

void ReadIdent(void) {
    char *typ = nullptr;
    char *wer = nullptr;
    Disp_Sequence("LBIDRQ");
    int RetI = df_LBIDRQ(&typ, &wer);
    CheckRetCode(RetI);
    if (RetI == 0) printf("Typ: %s, wersja: %s\n", typ, wer);
}

void ReadCashInfo(void) {
    char *dane[kCashFields];
    byte zwr = 0;
    byte i;
    Disp_Sequence("LBFSTRQ (Ps=23)");
    int RetI = df_LBFSTRQ23(kCashFields, dane, &zwr);
    CheckRetCode(RetI);
    if (RetI != 0) return;
    if (zwr != kCashFields) {
        // No line break: the press-any-key prompt follows on the same line.
        printf("Ramka zwrotna ma nieprawidlowa liczbe pol (%d zamiast %d) !", zwr, kCashFields);
        return;
    }
    printf("Pe: %s\n", dane[0]);
    printf("Pm: %s\n", dane[1]);
    printf("Pt: %s\n", dane[2]);
    printf("Px: %s\n", dane[3]);
    printf("Ps: %s\n", dane[4]);
    printf("Pz: %s\n", dane[5]);
    printf("Py: %s\n", dane[6]);
    printf("Pm: %s\n", dane[7]);
    printf("Pd: %s\n", dane[8]);
    for (i = 'A'; i <= 'G'; i++) printf("PTU_%c: %s\n", i, dane[9 + (i - 'A')]);
    printf("PAR_NUM: %s\n", dane[16]);
    for (i = 'A'; i <= 'G'; i++) printf("TOT_%c: %s\n", i, dane[17 + (i - 'A')]);
    printf("CASH: %s\n", dane[24]);
    printf("Numer unikatowy: %s\n", dane[25]);
}

void ReadRecords(void) {
    char *dane[kRecordFields];
    byte zwrpola = 0;
    byte zwrtyp;
    byte i;
    Disp_Sequence("LBFSTRQ (Ps=26)");
    int RetI = df_LBFSTRQ26(0);
    CheckRetCode(RetI);
    zwrtyp = 0;
    if (RetI != 0) return;
    while (zwrtyp != kLastRecordType) {
        Disp_Sequence("LBFSTRQ (Ps=27)");
        RetI = df_LBFSTRQ27(kRecordFields, dane, &zwrpola, &zwrtyp);
        CheckRetCode(RetI);
        if (RetI != 0) break;
        printf("\nTyp rekordu: %d\n", zwrtyp);
        // The library hands over at most kRecordFields; the count is the record's own.
        byte shown = zwrpola < kRecordFields ? zwrpola : kRecordFields;
        for (i = 0; i < shown; i++) printf("[%02d] %s\n", i, dane[i]);
        if (zwrpola > shown) printf("(rekord ma %d pol, pokazano %d)\n", zwrpola, shown);
    }
}

}  // namespace

// the item lines, each with its key as the one argument
static const char *const kItems[] = {
    "%c - Odczyt zegara RTC\n",
    "%c - Odczyt typu i wersji oprogramowania\n",
    "%c - Odczyt informacji kasowych\n",
    "%c - Odczyt rekordow z pamieci fiskalnej\n",
};

void Menu_Reading(void) {
    byte exit = 0;
    byte dnp = 0;
    byte kbdchar;

    while (!exit) {
        kbdchar = Submenu_Key(&dnp, kItems, 4);
        switch (kbdchar) {
        case '0': exit = 1; break;
        case '1': ReadClock(); Disp_PressAnyKey(); break;
        case '2': ReadIdent(); Disp_PressAnyKey(); break;
        case '3': ReadCashInfo(); Disp_PressAnyKey(); break;
        case '4': ReadRecords(); Disp_PressAnyKey(); break;
        default: dnp = 1; break;
        }
    }
}
