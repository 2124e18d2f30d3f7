// menus_logging.cpp - the cashier menu: logs the sample cashier in and out.
#include <stdio.h>

#include "console.h"
#include "dftest.h"

// the item lines, each with its key as the one argument
static const char *const kItems[] = {
    "%c - Zalogowanie kasjera\n",
    "%c - Wylogowanie kasjera\n",
};

void Menu_Logging(void) {
    byte exit = 0;
    byte dnp = 0;
    byte kbdchar;
    int RetI;

    while (!exit) {
        kbdchar = Submenu_Key(&dnp, kItems, 2);
        switch (kbdchar) {
        case '0':
            exit = 1;
            break;
        case '1':
            Disp_Sequence("LBLOGIN");
            RetI = df_LBLOGIN("Kasjer1", "nr1");
            CheckRetCode(RetI);
            Disp_PressAnyKey();
            break;
        case '2':
            Disp_Sequence("LBLOGOUT");
            RetI = df_LBLOGOUT("Kasjer1", "nr1");
            CheckRetCode(RetI);
            Disp_PressAnyKey();
            break;
        default:
            dnp = 1;  // a stray key leaves the screen as it is
            break;
        }
    }
}
