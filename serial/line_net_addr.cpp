// line_net_addr.cpp - a network serial server's address read, the same for
// every system's socket layer (line_net.cpp, line_net_win.cpp).
#include <string.h>

#include "line_net.h"

// "HOST:PORT" or "[IPV6]:PORT" into its two parts; 0 when well formed.
int SerNetSplitHostPort(const char *aAddr, char *aHost, size_t aHostLen, char *aPort,
                         size_t aPortLen) {
    const char *colon;
    const char *host = aAddr;
    size_t hostLen;
    if (aAddr[0] == '[') {
        const char *close = strchr(aAddr, ']');
        if (!close || close[1] != ':') return -1;
        host = aAddr + 1;
        hostLen = (size_t)(close - host);
        colon = close + 1;
    } else {
        colon = strrchr(aAddr, ':');
        if (!colon) return -1;
        hostLen = (size_t)(colon - aAddr);
    }
    const char *port = colon + 1;
    size_t portLen = strlen(port);
    if (hostLen == 0 || hostLen >= aHostLen || portLen == 0 || portLen >= aPortLen) return -1;
    long number = 0;
    for (const char *p = port; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        number = number * 10 + (*p - '0');
        if (number > 65535) return -1;
    }
    if (number == 0) return -1;
    memcpy(aHost, host, hostLen);
    aHost[hostLen] = 0;
    memcpy(aPort, port, portLen + 1);
    return 0;
}
