// line_net.h - the connection to a network serial server, shared by the
// lines that reach one (tcp:, rfc2217:). Internal to the library.
#ifndef DF_LINE_NET_H
#define DF_LINE_NET_H

#include <stddef.h>

// How long the first connection may take, and a reconnection after the
// server has gone: the retries come at most once a second, from the
// printer link's own waits, and must not stretch them.
#define SER_NET_CONNECT_MS 5000
#define SER_NET_RECONNECT_MS 1000

// "HOST:PORT" or "[V6ADDR]:PORT" into its two parts (PORT 1..65535, each
// part fitting its buffer); 0 when well formed.
int SerNetSplitHostPort(const char *aAddr, char *aHost, size_t aHostLen, char *aPort, size_t aPortLen);
// 0 when aAddr is "HOST:PORT" or "[V6ADDR]:PORT" with PORT 1..65535.
int SerNetCheckAddress(const char *aAddr);
// Connects to aAddr within aTimeoutMs: the non-blocking socket (no Nagle,
// keep-alive on), or -1 with the reason in aErr.
int SerNetOpen(const char *aAddr, int aTimeoutMs, char *aErr, size_t aErrLen);
// Lets what is still queued reach the server (at most 2 seconds; not when
// aDrain is 0: the connection is gone), then shuts the connection down and
// closes the socket.
void SerNetClose(int aFd, int aDrain);

#endif
