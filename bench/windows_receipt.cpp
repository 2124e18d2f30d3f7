// windows_receipt.cpp - the program of dfbench's windows row, built for Linux and
// for Windows from the same source: opens a handle on DEVICE, prints a
// receipt of LINES sale lines closed in cash, and prints the receipt's own
// time in milliseconds (the open and the close left out).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "df_lib.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: windows_receipt DEVICE LINES\n");
        return 2;
    }
    const int lines = std::atoi(argv[2]);
    DfPrinter *p = nullptr;
    if (DfOpen(argv[1], 9600, nullptr, &p) != 0) return 2;
    auto t0 = std::chrono::steady_clock::now();
    int r = dfp_LBTRSHDR(p, (byte)lines);
    for (int i = 1; i <= lines && r == 0; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Towar%d", i);
        r = dfp_LBTRSLN(p, (byte)i, 0, name, "1", 'A', "1.00", "1.00", "0");
    }
    char total[16];
    std::snprintf(total, sizeof total, "%d.00", lines);
    if (r == 0) r = dfp_LBTREXIT(p, 1, 0, "KAS", total, total);
    auto t1 = std::chrono::steady_clock::now();
    DfClosePrinter(p);
    if (r != 0) {
        std::fprintf(stderr, "windows_receipt: failed (%d)\n", r);
        return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    return 0;
}
