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

#endif
