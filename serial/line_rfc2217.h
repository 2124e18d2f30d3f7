// line_rfc2217.h - "rfc2217:HOST:PORT": a network serial server in its
// Telnet mode with the COM port option (RFC 2217), which lets the library set
// the converter's line to the speed and the 8N1 of the open. The Telnet
// conversation itself is kept apart from the socket (DfTelnetClient), so
// that it can be tried byte by byte. Internal to the library.
#ifndef DF_LINE_RFC2217_H
#define DF_LINE_RFC2217_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "line.h"

// The line for "rfc2217:HOST:PORT"; NULL with the reason when malformed.
std::unique_ptr<DfLine> DfLineRfc2217(const char *aDevice, std::string &aWhy);

// The client's side of a Telnet conversation with the COM port option, with
// no I/O: what the converter sends goes in, and out come the payload and the
// answers owed to the converter. The client wants the COM port option on its
// side and binary transmission both ways; every other option the converter
// offers or asks for is refused. Payload bytes 0xFF are doubled on the way
// out and undone on the way in; commands and subnegotiations are taken out
// of the payload wherever they come, also split over several pieces.
class DfTelnetClient {
public:
    enum ComPort { kAsked, kAgreed, kRefused };

    DfTelnetClient() { reset(); }
    // Back to a new connection's start.
    void reset();
    // What the client says first: WILL COM-PORT-OPTION, WILL BINARY, DO BINARY.
    std::string start();
    // The line's settings: the speed, 8 data bits, no parity, 1 stop bit, no
    // flow control; each is awaited until the converter confirms it.
    std::string lineSettings(uint32_t aBaud);
    // The speed alone, awaited as above.
    std::string baudRate(uint32_t aBaud);
    // Payload for the converter: IAC doubled (and CR as CR NUL when the
    // converter has refused binary from us).
    void encode(const uint8_t *aData, size_t aLen, std::string &aOut) const;
    // What the converter sent: its payload appended to aPayload, the answers
    // the client owes it to aReply.
    void decode(const uint8_t *aData, size_t aLen, std::string &aPayload, std::string &aReply);

    ComPort comPort() const;
    // Every setting sent has been confirmed with the value asked.
    bool confirmed() const { return awaited_.empty(); }
    // What went wrong in the conversation ("" nothing): a setting confirmed
    // with another value, payload before the COM port option was answered.
    const std::string &fault() const { return fault_; }
    // Whether binary transmission is agreed: from us to the converter, from it to us.
    bool binaryOut() const { return us_[kBinaryIx] == kYes; }
    bool binaryIn() const { return him_[kBinaryIx] == kYes; }

private:
    enum OptState : uint8_t { kNo, kWantYes, kYes };
    enum { kBinaryIx, kComPortIx, kOptions };
    enum Phase : uint8_t { kData, kIac, kVerb, kSub, kSubIac };
    struct Awaited {
        uint8_t code;  // the confirmation's command code (the request's + 100)
        uint32_t value;
        int width;  // bytes of the value
    };

    void onVerb(uint8_t aVerb, uint8_t aOpt, std::string &aReply);
    void onSub();
    void dataByte(uint8_t aByte, std::string &aPayload);
    void afterIac(uint8_t aByte, std::string &aPayload);
    void subByte(uint8_t aByte);
    std::string request(uint8_t aCode, uint32_t aValue, int aWidth);

    OptState us_[kOptions];   // options on our side (WILL/WONT we send)
    OptState him_[kOptions];  // options on the converter's side (DO/DONT we send)
    bool started_;
    Phase phase_;
    bool afterCr_;  // the last payload byte was a CR (a NUL after it is padding without binary)
    uint8_t verb_;
    std::string sub_;  // the subnegotiation being read, IAC undone
    bool subOverflow_;
    std::vector<Awaited> awaited_;
    std::string fault_;
};

#endif
