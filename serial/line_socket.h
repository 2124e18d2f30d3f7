// line_socket.h - a line over a TCP connection to a network serial server:
// what the raw (tcp:) and the Telnet (rfc2217:) lines share. Internal.
#ifndef DF_LINE_SOCKET_H
#define DF_LINE_SOCKET_H

#include "line.h"

class DfSocketLine : public DfLine {
public:
    ~DfSocketLine() override;
    long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override;
    long write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override;
    long queued() override;
    void drain(SerClock::duration aBound) override;
    void close(bool aGone) override;

protected:
    // Connects to "HOST:PORT" within the open's or the reopen's bound.
    bool connect(const char *aAddr, bool aRetry, std::string &aWhy);
    int fd_ = -1;
};

#endif
