// menus_reports.cpp - the reports menu: the cash report with payment forms,
// the cash or shift report and the daily report, with fixed sample data.
#include <stdio.h>

#include "console.h"
#include "dftest.h"

// the item lines, each with its key as the one argument
static const char *const kItems[] = {
    "%c - Raport kasy z formami platnosci\n",
    "%c - Raport kasy/zmiany\n",
    "%c - Raport dobowy\n",
};

void Menu_Reports(void) {
    byte exit = 0;
    byte dnp = 0;
    byte kbdchar;
    int RetI;

    while (!exit) {
        kbdchar = Submenu_Key(&dnp, kItems, 3);
        switch (kbdchar) {
        case '0':
            exit = 1;
            break;
        case '1':
            Disp_Sequence("LBCSHREP1");
            // Every payment-form slot in use: eight cards, four cheques, four vouchers.
            RetI = df_LBCSHREP1(8, 4, 4, "Zmiana2", "Kasjer2",
                                "K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8",
                                "C1", "C2", "C3", "C4",
                                "B1", "B2", "B3", "B4",
                                "pocz.", "kon.", "123456.78", "123.45",
                                "777.88", "333.44", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6",
                                "111.22", "2.1", "2.2", "2.3",
                                "222.33", "3.1", "3.2", "3.3",
                                "678.91", "13.01", "14.02", "15.03", "16.04",
                                7778, 19, 7, "nrkasy");
            CheckRetCode(RetI);
            Disp_PressAnyKey();
            break;
        case '2':
            Disp_Sequence("LBCSHREP");
            RetI = df_LBCSHREP(23, "Zmiana1", "Kasjer1", "nr1");
            CheckRetCode(RetI);
            Disp_PressAnyKey();
            break;
        case '3':
            Disp_Sequence("LBDAYREP");
            RetI = df_LBDAYREP(0);
            CheckRetCode(RetI);
            Disp_PressAnyKey();
            break;
        default:
            dnp = 1;
            break;
        }
    }
}
