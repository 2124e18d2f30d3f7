// main.cpp - dftest, the console test program: opens the printer link, runs
// the main menu and closes the link; the display routines every menu uses.
#include <stdio.h>

#include <string>

#include "cli.h"
#include "console.h"
#include "dftest.h"
#include "serial.h"

int Port = 1;
int BaudRate = 9600;

static void CloseLink(void) { DfClose(); }

// The command line: --help, and --device for the device of the port.
// -1: go on; otherwise the status to end with.
static int ReadCommandLine(int argc, char *argv[]) {
    std::string device;
    dfcli::CommandLine cli("dftest", "usage: dftest [--device DEV]",
                           "The console test program of the printer library: opens the link to the\n"
                           "printer on port 1 at 9600 bit/s, records the line traffic in LogFile.txt\n"
                           "in the current directory and runs the menus (in Polish). Keys come from\n"
                           "the terminal, or one character a key from a pipe.");
#ifdef _WIN32
    cli.app.footer("Port 1 is the device --device names, else the one DF_COM1 names, else\n"
                   "COM1. Exit status: 0 ended from the menu or at the end of the input,\n"
                   "255 the link cannot be opened, 2 the arguments are wrong, 130 ended by\n"
                   "Ctrl+C. See docs/dftest.md and docs/windows.md.");
#else
    cli.app.footer("Port 1 is the device --device names, else the one DF_COM1 names, else\n"
                   "/dev/ttyS0. Exit status: 0 ended from the menu or at the end of the input,\n"
                   "255 the link cannot be opened, 2 the arguments are wrong, 128 + N ended by\n"
                   "signal N. See docs/dftest.md.");
#endif
    cli.app.add_option("--device", device, "open DEV as port 1 (a serial device, or tcp:HOST:PORT)")
        ->type_name("DEV")
        ->check(dfcli::valueCheck([](const std::string &v) { return !v.empty(); }, "a device"));
    int status = cli.parse(argc, argv);
    if (status >= 0) return status;
    if (!device.empty() && SerSetDevice(Port, device.c_str()) != 0)
        return cli.wrong("--device: the path is too long");
    return -1;
}

int main(int argc, char *argv[]) {
    byte exit;

    int status = ReadCommandLine(argc, argv);
    if (status >= 0) return status;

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
