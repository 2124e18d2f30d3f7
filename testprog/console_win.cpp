// console_win.cpp - Windows: key reading, screen clearing and console
// restoration of the test program (console.cpp on Linux; see console.h).
//
// On a console a key is taken at once and without echo (the line input and
// the echo are turned off, Ctrl+C still comes as an event); from a pipe or a
// file every byte is one key. Ctrl+C and Ctrl+Break are acted on at the next
// key read or library result, as a signal is on Linux (the program ends with
// 130); closing the console window runs the cleanup at once, since Windows
// ends the program when the handler returns.
#include "console.h"

#include <windows.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

HANDLE gIn = INVALID_HANDLE_VALUE;
HANDLE gWake = NULL;                // set by the handler so that a key wait ends
DWORD gSavedMode = 0;               // the console's input mode as we found it
volatile LONG gModeChanged = 0;     // 1 while gSavedMode must be put back
volatile LONG gSignal = 0;          // the signal to act on, 0 none
bool gInIsConsole = false;
bool gOutIsConsole = false;
bool gVt = false;                   // the console takes escape sequences
bool gInputEnded = false;
void (*gOnSignal)(void) = nullptr;

void putConsoleBack() {
    if (InterlockedExchange(&gModeChanged, 0)) SetConsoleMode(gIn, gSavedMode);
}

BOOL WINAPI onConsoleEvent(DWORD aEvent) {
    const int sig = aEvent == CTRL_C_EVENT ? SIGINT : SIGTERM;
    putConsoleBack();
    if (InterlockedCompareExchange(&gSignal, sig, 0) != 0) {
        // The first one is still waiting for a library call, which can take
        // long against a silent printer: the operator insists.
        ExitProcess(128 + sig);
    }
    if (aEvent == CTRL_CLOSE_EVENT || aEvent == CTRL_LOGOFF_EVENT || aEvent == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the program when this returns: clean up now
        if (gOnSignal) gOnSignal();
        fflush(stdout);
        ExitProcess(128 + sig);
    }
    if (gWake) SetEvent(gWake);
    return TRUE;
}

// The next key of the console: a key pressed that gives a character.
int consoleKey() {
    HANDLE hs[2] = {gIn, gWake};
    for (;;) {
        ConCheckSignal();
        DWORD w = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 + 1) continue;  // an event: acted on above
        if (w != WAIT_OBJECT_0) return -1;
        INPUT_RECORD rec;
        DWORD n = 0;
        if (!ReadConsoleInputA(gIn, &rec, 1, &n)) return -1;
        if (n == 1 && rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown &&
            rec.Event.KeyEvent.uChar.AsciiChar != 0)
            return (unsigned char)rec.Event.KeyEvent.uChar.AsciiChar;
    }
}

}  // namespace

void ConInit(void (*aOnSignal)(void)) {
    // The library echoes the line traffic on the standard output without
    // line breaks; the output is flushed before every key wait.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    gOnSignal = aOnSignal;
    gWake = CreateEventA(NULL, FALSE, FALSE, NULL);
    gIn = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    gOutIsConsole = GetConsoleMode(out, &mode) != 0;
    if (gOutIsConsole)
        gVt = SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    if (GetConsoleMode(gIn, &gSavedMode)) {
        gInIsConsole = true;
        // Only the line editing and the echo go: Ctrl+C still comes as an event
        gModeChanged = 1;  // before the change: an event right after it must undo it
        if (!SetConsoleMode(gIn, (gSavedMode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT))
            gModeChanged = 0;
    }
    atexit(ConRestore);
}

void ConRestore(void) { putConsoleBack(); }

void ConCheckSignal(void) {
    int sig = (int)gSignal;
    if (sig == 0) return;
    ConRestore();
    if (gOnSignal) gOnSignal();
    fflush(stdout);
    exit(128 + sig);
}

int ConGetKey(void) {
    ConCheckSignal();
    if (gInputEnded) return '0';
    fflush(stdout);  // the prompt must be on the screen before we wait
    int c;
    if (gInIsConsole) {
        c = consoleKey();
    } else {
        unsigned char b;
        DWORD n = 0;
        c = ReadFile(gIn, &b, 1, &n, NULL) && n == 1 ? b : -1;
    }
    ConCheckSignal();
    if (c >= 0) return c;
    // End of file, or a console or pipe that is gone.
    gInputEnded = true;
    return '0';
}

void ConClearScreen(void) {
    if (!gOutIsConsole) return;
    if (gVt) {
        fputs("\033[H\033[2J", stdout);
        return;
    }
    fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return;
    COORD home = {0, 0};
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y, done;
    FillConsoleOutputCharacterA(out, ' ', cells, home, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(out, home);
}
