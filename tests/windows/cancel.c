/* cancel.c - dfp_Cancel on a COM port: a handle on DEVICE; once it is open
 * it says "opened" and waits for a line on its input (the test stops the
 * printer meanwhile), then asks for the cash status, which waits for its
 * reply, and calls dfp_Cancel from another thread 300 ms later. It prints
 * how long after the cancel the call returned, and fails when the call did
 * not end with -1 within 2 s. */
#include <stdio.h>
#include <windows.h>

#include <dflib/df_lib.h>

static DfPrinter *printer;
static volatile LONG returned;
static LARGE_INTEGER returnedAt;

static DWORD WINAPI Ask(LPVOID arg) {
    int *result = (int *)arg;
    *result = dfp_LBCSHSTS(printer, 0);
    QueryPerformanceCounter(&returnedAt);
    InterlockedExchange(&returned, 1);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: cancel DEVICE\n");
        return 2;
    }
    if (DfOpen(argv[1], 9600, NULL, &printer) != 0) {
        fprintf(stderr, "cancel: cannot open %s\n", argv[1]);
        return 2;
    }
    printf("opened\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) return 2;
    int result = 0;
    HANDLE t = CreateThread(NULL, 0, Ask, &result, 0, NULL);
    Sleep(300);
    if (returned) {
        fprintf(stderr, "cancel: the call ended before the cancel (%d)\n", result);
        return 1;
    }
    LARGE_INTEGER freq, at;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&at);
    dfp_Cancel(printer);
    if (WaitForSingleObject(t, 10000) != WAIT_OBJECT_0) {
        fprintf(stderr, "cancel: the call was not freed\n");
        return 1;
    }
    double ms = (double)(returnedAt.QuadPart - at.QuadPart) * 1000.0 / (double)freq.QuadPart;
    printf("the call returned %d, %.1f ms after dfp_Cancel\n", result, ms);
    DfClosePrinter(printer);
    return result == -1 && ms < 2000.0 ? 0 : 1;
}
