// serial_net.h - network serial: the device "tcp:HOST:PORT" is a raw TCP
// serial server. Internal to the serial line driver.
#ifndef DF_SERIAL_NET_H
#define DF_SERIAL_NET_H

#include <stddef.h>

// How long the first connection may take, and a reconnection after the
// server has gone: the retries come at most once a second, from the
// printer link's own waits, and must not stretch them.
#define SER_NET_CONNECT_MS 5000
#define SER_NET_RECONNECT_MS 1000

// 1 when the device names a network serial server ("tcp:...").
int SerNetIsDevice(const char *aDev);
// Connects to the server of aDev ("tcp:HOST:PORT", "tcp:[V6ADDR]:PORT", PORT
// 1..65535) within aTimeoutMs: the non-blocking socket, or -1 with the
// reason in aErr.
int SerNetOpen(const char *aDev, int aTimeoutMs, char *aErr, size_t aErrLen);
// Lets what is still queued reach the server (at most 2 seconds; not when
// aDrain is 0: the connection is gone), then shuts the connection down and
// closes the socket.
void SerNetClose(int aFd, int aDrain);

#endif
