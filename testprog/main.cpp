// main.cpp - dftest, the console test program: opens the printer link, runs
// the main menu and closes the link; the display routines every menu uses.
#include <stdio.h>

#include "console.h"
#include "dftest.h"

int Port = 1;
int BaudRate = 9600;

static void CloseLink(void) { DfClose(); }

int main(int argc, char *argv[]) {
    (void)argc;
    (void)argv;
    byte exit;

    ConInit(CloseLink);
    if (DfInit((byte)Port, (word4)BaudRate, "LogFile.txt") != 0) {
        printf("\nBlad: DfInit. Problem z otwarciem/konfiguracja portu lub konfiguracja drukarki "
               "...\n\n");
        ConRestore();
        return -1;
    }
    ConCheckSignal();
    SerSendChr(7);
    ConCheckSignal();

    exit = 0;
    while (!exit) {
        switch (Menu_Main()) {
        case '1': Menu_Logging(); break;
        case '2': Menu_Reading(); break;
        case '3': Menu_Reports(); break;
        case '4': Menu_Transaction(); break;
        case '0': exit = 1; break;
        default: break;
        }
    }

    DfClose();
    ConRestore();
    return 0;
}

byte Menu_Main(void) {
    ConClearScreen();
    Disp_Choose();
    printf("%c - Logowanie\n", '1');
    printf("%c - Odczyty informacji\n", '2');
    printf("%c - Raporty\n", '3');
    printf("%c - Transakcje\n", '4');
    printf("%c - Zakonczenie pracy\n", '0');
    return (byte)ConGetKey();
}

void CheckRetCode(int aCode) {
    // Every library call ends here: the place to act on a signal that came
    // while the call was running.
    ConCheckSignal();
    if (aCode == 0) {
        printf("Wykonano.\n\n");
        return;
    }
    printf("Operacja zakonczyla sie niepowodzeniem !\n");
    fflush(stdout);  // the result line before the error line on a shared screen
    fprintf(stderr, "Error: ");
    if (aCode == DF_ERR_PRINTER)
        fprintf(stderr, "Zwrocono: %d", (int)(unsigned)df_GetLastError());
    else
        fprintf(stderr, "%d", aCode);
    fprintf(stderr, "\n");
}

void Disp_PressAnyKey(void) {
    printf("Nacisnij dowolny klawisz...\n");
    ConGetKey();
}

void Disp_ReturnToMain(void) { printf("%c - Powrot do glownego menu\n\n", '0'); }

void Disp_Choose(void) { printf("Wybierz:\n"); }

byte Submenu_Key(byte *aDnp, const char *const *aItems, int aCount) {
    if (!*aDnp) {
        ConClearScreen();
        Disp_Choose();
        for (int i = 0; i < aCount; ++i) printf(aItems[i], '1' + i);
        Disp_ReturnToMain();
    }
    *aDnp = 0;
    return (byte)ConGetKey();
}

void Disp_Sequence(const char *aStr) { printf("Sekwencja: %s\n", aStr); }
