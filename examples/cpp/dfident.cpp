// dfident.cpp - asks the printer for its type and firmware version: the
// smallest C++ program on dflib.
//
// The printer is on port 1: the device named by DF_COM1 (for example the one
// dfsim prints), else /dev/ttyS0.
#include <df_lib.h>

#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// The link is open while this lives.
class PrinterLink {
public:
    PrinterLink(byte port, word4 baud) {
        if (DfInit(port, baud, nullptr) != 0) throw std::runtime_error("cannot open the printer link");
    }
    ~PrinterLink() { DfClose(); }
    PrinterLink(const PrinterLink &) = delete;
    PrinterLink &operator=(const PrinterLink &) = delete;
};

}  // namespace

int main() {
    try {
        PrinterLink link(1, 9600);
        char *type = nullptr, *version = nullptr;
        int r = df_LBIDRQ(&type, &version);
        if (r != DF_OK) {
            std::cerr << "dfident: the command failed (" << r << ")";
            if (r == DF_ERR_PRINTER) std::cerr << ", printer error " << int(df_GetLastError());
            std::cerr << "\n";
            return 1;
        }
        // the texts point into the library's receive buffer: copy them before the next command
        std::string t = type, v = version;
        std::cout << "type " << t << ", version " << v << "\n";
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "dfident: " << e.what() << "\n";
        return 2;
    }
}
