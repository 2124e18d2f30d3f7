// serial_net.h - network serial: the device "tcp:HOST:PORT" is a raw TCP
// serial server. Internal to the serial line driver.
#ifndef DF_SERIAL_NET_H
#define DF_SERIAL_NET_H

#include <stddef.h>

// 1 when the device names a network serial server ("tcp:...").
int SerNetIsSpec(const char *aDev);
// Connects to the server of aDev ("tcp:HOST:PORT", "tcp:[V6ADDR]:PORT")
// within 5 seconds: the non-blocking socket, or -1 with the reason in aErr.
int SerNetOpen(const char *aDev, char *aErr, size_t aErrLen);

#endif
