// identity.cpp - the COM line's check of the device behind the port's name,
// under Wine, run by com_port.sh. The identities come from this program (the
// library's test source): a USB adapter at the first open. Once the open is
// made it says "opened" and waits for a line on its input (the script kills
// the printer and starts another behind the same name meanwhile); then the
// name is another device: the reopen is refused and the command fails; then
// the adapter is back and the next command goes through. Status 0 when all
// of that was so, with the refusal's line on the standard error.
#include <cstdio>
#include <string>

#include "df_lib.h"
#include "identity.h"

namespace {

std::string gIdentity = "USB 0403:6001 serial A1";
std::string identity(const char *) { return gIdentity; }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: identity DEVICE\n");
        return 2;
    }
    DfSetIdentitySource(identity);
    DfPrinter *p = nullptr;
    if (DfOpen(argv[1], 9600, nullptr, &p) != 0) return 2;
    dfp_SetTimeouts(p, 1, 3);
    std::printf("opened\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 2;
    gIdentity = "USB 067b:2303 serial none";
    int other = dfp_LBFEED(p, 1);  // the printer's gone; the device under the name is not the adapter
    gIdentity = "USB 0403:6001 serial A1";
    int back = dfp_LBSERM(p, 3);
    std::printf("another device: %d, the adapter back: %d\n", other, back);
    DfClosePrinter(p);
    return other == -1 && back == 0 ? 0 : 1;
}
