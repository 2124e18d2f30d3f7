// dftest.h - what the parts of the console test program share: the link
// settings, the menus and the display routines.
#ifndef DFTEST_H
#define DFTEST_H

#include "df_lib.h"

extern int Port;      // serial port given to DfInit
extern int BaudRate;  // line speed given to DfInit

byte Menu_Main(void);
void Menu_Logging(void);
void Menu_Reading(void);
void Menu_Transaction(void);
void Menu_Reports(void);

void CheckRetCode(int aCode);
void Disp_PressAnyKey(void);
void Disp_ReturnToMain(void);
void Disp_Choose(void);
void Disp_Sequence(const char *aStr);

// The submenus' screen and key: unless *aDnp is set (a stray key came
// before, and the screen stays as it is), clears the screen and shows
// "Wybierz:", the item lines (each format takes its key '1', '2', ...) and
// the line back to the main menu. Clears *aDnp and reads one key.
byte Submenu_Key(byte *aDnp, const char *const *aItems, int aCount);

#endif
