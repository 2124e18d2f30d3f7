// line_rfc2217.cpp - "rfc2217:HOST:PORT": a network serial server in its
// Telnet mode with the COM port option. The open connects, agrees the option
// and binary transmission, sets the converter's line to the open's speed and
// 8N1 without flow control, and waits for the converter to confirm each
// setting; setSpeed() sets the speed again. Read and write hand over the
// payload only: the Telnet commands never reach the character layer, so the
// traffic log shows the printer's bytes and nothing else.
#include "line_rfc2217.h"

#ifndef _WIN32
#include <poll.h>
#endif
#include <stdio.h>
#include <string.h>

#include "line_net.h"
#include "line_socket.h"

namespace {

// Telnet (RFC 854, 855, 856)
const uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
const uint8_t OPT_BINARY = 0;
// the COM port option (RFC 2217): the client's requests; the server
// confirms each with the same code + 100
const uint8_t OPT_COM_PORT = 44;
const uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5;
const uint8_t PARITY_NONE = 1, STOPSIZE_1 = 1, CONTROL_NO_FLOW = 1;
const uint8_t SERVER_CODE = 100;

// What a subnegotiation may hold that we look at; the rest is read and dropped.
const size_t SUB_MAX = 64;

}  // namespace

// ---- the conversation ----

void DfTelnetClient::reset() {
    for (int i = 0; i < kOptions; ++i) us_[i] = him_[i] = kNo;
    started_ = false;
    phase_ = kData;
    afterCr_ = false;
    verb_ = 0;
    sub_.clear();
    subOverflow_ = false;
    awaited_.clear();
    fault_.clear();
}

std::string DfTelnetClient::start() {
    reset();
    started_ = true;
    us_[kComPortIx] = kWantYes;
    us_[kBinaryIx] = kWantYes;
    him_[kBinaryIx] = kWantYes;
    return std::string{(char)IAC, (char)WILL, (char)OPT_COM_PORT, (char)IAC, (char)WILL, (char)OPT_BINARY,
                       (char)IAC, (char)DO,   (char)OPT_BINARY};
}

std::string DfTelnetClient::request(uint8_t aCode, uint32_t aValue, int aWidth) {
    std::string s{(char)IAC, (char)SB, (char)OPT_COM_PORT, (char)aCode};
    for (int i = aWidth - 1; i >= 0; --i) {
        uint8_t b = (uint8_t)(aValue >> (8 * i));
        s += (char)b;
        if (b == IAC) s += (char)IAC;
    }
    s += (char)IAC;
    s += (char)SE;
    awaited_.push_back(Awaited{(uint8_t)(aCode + SERVER_CODE), aValue, aWidth});
    return s;
}

std::string DfTelnetClient::baudRate(uint32_t aBaud) {
    fault_.clear();
    return request(SET_BAUDRATE, aBaud, 4);
}

std::string DfTelnetClient::lineSettings(uint32_t aBaud) {
    std::string s = baudRate(aBaud);
    s += request(SET_DATASIZE, 8, 1);
    s += request(SET_PARITY, PARITY_NONE, 1);
    s += request(SET_STOPSIZE, STOPSIZE_1, 1);
    s += request(SET_CONTROL, CONTROL_NO_FLOW, 1);
    return s;
}

DfTelnetClient::ComPort DfTelnetClient::comPort() const {
    switch (us_[kComPortIx]) {
    case kYes: return kAgreed;
    case kWantYes: return kAsked;
    default: return started_ ? kRefused : kAsked;
    }
}

void DfTelnetClient::encode(const uint8_t *aData, size_t aLen, std::string &aOut) const {
    bool nvt = us_[kBinaryIx] == kNo;
    for (size_t i = 0; i < aLen; ++i) {
        aOut += (char)aData[i];
        if (aData[i] == IAC) aOut += (char)IAC;
        else if (nvt && aData[i] == '\r') aOut += '\0';
    }
}

static void Say(std::string &aReply, uint8_t aVerb, uint8_t aOpt) {
    aReply += (char)IAC;
    aReply += (char)aVerb;
    aReply += (char)aOpt;
}

// The options are negotiated as RFC 1143 has it: a request is answered only
// when it changes a state, so two ends never answer each other for ever.
void DfTelnetClient::onVerb(uint8_t aVerb, uint8_t aOpt, std::string &aReply) {
    int ix = aOpt == OPT_BINARY ? kBinaryIx : aOpt == OPT_COM_PORT ? kComPortIx : -1;
    switch (aVerb) {
    case DO:  // the converter asks us to use an option
        if (ix < 0) {
            Say(aReply, WONT, aOpt);
        } else {
            if (us_[ix] == kNo) Say(aReply, WILL, aOpt);
            us_[ix] = kYes;
        }
        break;
    case DONT:
        if (ix >= 0) {
            if (us_[ix] == kYes) Say(aReply, WONT, aOpt);
            us_[ix] = kNo;  // from kWantYes: refused
        }
        break;
    case WILL:  // the converter offers an option on its side: binary only
        if (ix == kBinaryIx) {
            if (him_[ix] == kNo) Say(aReply, DO, aOpt);
            him_[ix] = kYes;
        } else {
            Say(aReply, DONT, aOpt);
        }
        break;
    case WONT:
        if (ix == kBinaryIx) {
            if (him_[ix] == kYes) Say(aReply, DONT, aOpt);
            him_[ix] = kNo;
        } else if (ix == kComPortIx && us_[ix] == kWantYes) {
            us_[ix] = kNo;  // it will not have the option at all
        }
        break;
    }
}

static std::string Mismatch(uint8_t aCode, uint32_t aGot, uint32_t aAsked) {
    char s[96];
    switch (aCode - SERVER_CODE) {
    case SET_BAUDRATE:
        snprintf(s, sizeof s, "the converter set the speed to %u bit/s, not %u", (unsigned)aGot, (unsigned)aAsked);
        break;
    case SET_DATASIZE:
        snprintf(s, sizeof s, "the converter set %u data bits, not %u", (unsigned)aGot, (unsigned)aAsked);
        break;
    case SET_PARITY:
        snprintf(s, sizeof s, "the converter set parity %u, not none (%u)", (unsigned)aGot, (unsigned)aAsked);
        break;
    case SET_STOPSIZE:
        snprintf(s, sizeof s, "the converter set stop size %u, not %u", (unsigned)aGot, (unsigned)aAsked);
        break;
    default:
        snprintf(s, sizeof s, "the converter set flow control %u, not none (%u)", (unsigned)aGot, (unsigned)aAsked);
        break;
    }
    return s;
}

// A subnegotiation has ended. Of the converter's, only the confirmations of
// our settings matter; its line and modem state notifications, flow control
// notices and the like are dropped.
void DfTelnetClient::onSub() {
    if (sub_.size() < 2 || (uint8_t)sub_[0] != OPT_COM_PORT) return;
    uint8_t code = (uint8_t)sub_[1];
    for (size_t i = 0; i < awaited_.size(); ++i) {
        const Awaited a = awaited_[i];
        if (a.code != code) continue;
        awaited_.erase(awaited_.begin() + (long)i);
        if (subOverflow_ || sub_.size() != 2 + (size_t)a.width) {
            if (fault_.empty()) fault_ = "the converter's confirmation of a setting is malformed";
            return;
        }
        uint32_t got = 0;
        for (int k = 0; k < a.width; ++k) got = (got << 8) | (uint8_t)sub_[2 + (size_t)k];
        if (got != a.value && fault_.empty()) fault_ = Mismatch(code, got, a.value);
        return;
    }
}

void DfTelnetClient::dataByte(uint8_t c, std::string &aPayload) {
    if (afterCr_ && c == 0 && him_[kBinaryIx] == kNo) {
        afterCr_ = false;  // NVT padding: CR NUL is a bare CR
        return;
    }
    afterCr_ = c == '\r';
    if (us_[kComPortIx] == kWantYes && fault_.empty())
        fault_ = "the converter's answer is not Telnet (data came before the answer to the COM port option)";
    aPayload += (char)c;
}

void DfTelnetClient::afterIac(uint8_t c, std::string &aPayload) {
    phase_ = kData;
    if (c == IAC) {
        dataByte(c, aPayload);  // a doubled IAC is a data byte 0xFF
    } else if (c >= WILL) {
        verb_ = c;
        phase_ = kVerb;
    } else if (c == SB) {
        sub_.clear();
        subOverflow_ = false;
        phase_ = kSub;
    }
    // NOP, data mark, break, go ahead and the other commands: nothing to do
}

void DfTelnetClient::subByte(uint8_t c) {
    if (sub_.size() < SUB_MAX)
        sub_ += (char)c;
    else
        subOverflow_ = true;
}

void DfTelnetClient::decode(const uint8_t *aData, size_t aLen, std::string &aPayload, std::string &aReply) {
    for (size_t i = 0; i < aLen; ++i) {
        uint8_t c = aData[i];
        switch (phase_) {
        case kData:
            if (c == IAC)
                phase_ = kIac;
            else
                dataByte(c, aPayload);
            break;
        case kIac:
            afterIac(c, aPayload);
            break;
        case kVerb:
            phase_ = kData;
            onVerb(verb_, c, aReply);
            break;
        case kSub:
            if (c == IAC)
                phase_ = kSubIac;
            else
                subByte(c);
            break;
        case kSubIac:
            if (c == IAC) {
                phase_ = kSub;
                subByte(c);
            } else if (c == SE) {
                phase_ = kData;
                onSub();
            } else {
                // IAC and anything but SE: a subnegotiation that lost its end;
                // the command is taken as any after IAC
                afterIac(c, aPayload);
            }
            break;
        }
    }
}

// ---- the line ----

namespace {

const SerClock::time_point kLookOnly{};

class Rfc2217Line : public DfSocketLine {
public:
    explicit Rfc2217Line(const char *aAddr) : addr_(aAddr) {}
    ~Rfc2217Line() override {
        if (fd_ >= 0) close(false);
    }

    bool open(uint32_t aBaudRate, bool aRetry, std::string &aWhy) override;
    long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override;
    long write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override;
    long queued() override;
    void drain(SerClock::duration aBound) override;
    bool setSpeed(uint32_t aBaudRate, std::string &aWhy) override;
    void close(bool aGone) override;

private:
    enum Waited { kDone, kTimedOut, kGone, kFailed };
    // Sends what is waiting for the converter, waiting for room no later than
    // aUntil; false when the connection has gone.
    bool flush(SerClock::time_point aUntil, std::string &aWhy);
    // Reads once from the socket, waiting no later than aUntil: the payload
    // into in_, the answers owed into out_ (and on their way). The bytes
    // read, 0 when nothing came (or the line was woken), -1 when the
    // connection has gone.
    long pull(SerClock::time_point aUntil, std::string &aWhy);
    // Reads until aDone() by aUntil: kDone, kTimedOut, kGone (the
    // connection, aWhy says why) or kFailed (a fault of the conversation, or
    // the line was woken: aWhy).
    template <class Done>
    Waited await(Done aDone, SerClock::time_point aUntil, std::string &aWhy);
    bool fail(const std::string &aWhy, std::string &aOut);

    std::string addr_;
    DfTelnetClient telnet_;
    std::string in_;   // payload read, not yet handed over
    std::string out_;  // bytes for the converter the socket has not yet taken
};

bool Rfc2217Line::flush(SerClock::time_point aUntil, std::string &aWhy) {
    while (!out_.empty()) {
        long n = DfSocketLine::write((const uint8_t *)out_.data(), out_.size(), aUntil, aWhy);
        if (n < 0) return false;
        if (n == 0) return true;
        out_.erase(0, (size_t)n);
    }
    return true;
}

long Rfc2217Line::pull(SerClock::time_point aUntil, std::string &aWhy) {
    uint8_t raw[512];
    long n = DfSocketLine::read(raw, sizeof raw, aUntil, aWhy);
    if (n <= 0) return n;
    std::string reply;
    telnet_.decode(raw, (size_t)n, in_, reply);
    out_ += reply;
    if (!out_.empty() && !flush(kLookOnly, aWhy)) return -1;
    return n;
}

template <class Done>
Rfc2217Line::Waited Rfc2217Line::await(Done aDone, SerClock::time_point aUntil, std::string &aWhy) {
    for (;;) {
        if (!telnet_.fault().empty()) {
            aWhy = telnet_.fault();
            return kFailed;
        }
        if (aDone()) return kDone;
        if (!flush(aUntil, aWhy)) {
            // A converter that ends the connection may have said why before
            // our write met its reset: what it sent is still to be read.
            out_.clear();
            std::string after;
            while (pull(kLookOnly, after) > 0) {
            }
            return kGone;
        }
        long n = pull(aUntil, aWhy);
        if (n < 0) return kGone;
        if (n == 0) {
            if (SerClock::now() >= aUntil) return kTimedOut;
#ifdef _WIN32
            if (DfLineWoken(wakeFd_)) {
#else
            struct pollfd p = {wakeFd_, POLLIN, 0};
            if (wakeFd_ >= 0 && poll(&p, 1, 0) > 0) {
#endif
                aWhy = "cancelled";  // the call that waits has been cancelled
                return kFailed;
            }
        }
    }
}

// The converter's text when it ends the connection with one (ser2net says
// so when it cannot open its device): printable, on one line.
static std::string Said(const std::string &aPayload) {
    std::string s;
    for (char ch : aPayload) {
        if (s.size() >= 80) break;
        unsigned char c = (unsigned char)ch;
        if (c >= 0x20 && c < 0x7F) s += ch;
        else if ((c == '\r' || c == '\n') && !s.empty() && s.back() != ' ') s += ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool Rfc2217Line::fail(const std::string &aWhy, std::string &aOut) {
    aOut = aWhy;
    DfSocketLine::close(true);
    in_.clear();
    out_.clear();
    return false;
}

bool Rfc2217Line::open(uint32_t aBaudRate, bool aRetry, std::string &aWhy) {
    int boundMs = aRetry ? SER_NET_RECONNECT_MS : SER_NET_CONNECT_MS;
    SerClock::time_point until = SerClock::now() + std::chrono::milliseconds(boundMs);
    char within[32];
    snprintf(within, sizeof within, " within %d s", boundMs / 1000);
    in_.clear();
    out_.clear();
    if (!connect(addr_.c_str(), aRetry, aWhy)) return false;

    std::string why;
    out_ = telnet_.start();
    Waited w = await([this] { return telnet_.comPort() != DfTelnetClient::kAsked; }, until, why);
    if (w == kTimedOut) return fail(std::string("no answer to the COM port option") + within, aWhy);
    if (w == kDone && telnet_.comPort() == DfTelnetClient::kRefused)
        return fail("the converter refuses the COM port option", aWhy);
    if (w == kDone) {
        out_ += telnet_.lineSettings(aBaudRate);
        w = await([this] { return telnet_.confirmed(); }, until, why);
        if (w == kTimedOut) return fail(std::string("the converter did not confirm the line settings") + within, aWhy);
    }
    if (w == kGone && !Said(in_).empty()) why = "the converter ended the connection: \"" + Said(in_) + "\"";
    if (w != kDone) return fail(why, aWhy);
    return true;
}

long Rfc2217Line::read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) {
    for (;;) {
        if (!in_.empty()) {
            size_t n = in_.size() < aLen ? in_.size() : aLen;
            memcpy(aBuf, in_.data(), n);
            in_.erase(0, n);
            return (long)n;
        }
        // what came may be Telnet alone: then wait on, to the same deadline
        long n = pull(aUntil, aWhy);
        if (n <= 0) return n;
    }
}

// The payload is taken whole once the socket has taken all of the last: what
// the socket does not take at once waits in out_ for the next write (or the
// drain), so that a doubled IAC is never split from its pair.
long Rfc2217Line::write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) {
    if (!flush(aUntil, aWhy)) return -1;
    if (!out_.empty()) return 0;
    telnet_.encode(aData, aLen, out_);
    if (!flush(kLookOnly, aWhy)) return -1;
    return (long)aLen;
}

long Rfc2217Line::queued() { return DfSocketLine::queued() + (long)out_.size(); }

void Rfc2217Line::drain(SerClock::duration aBound) {
    SerClock::time_point bound = SerClock::now() + aBound;
    std::string why;
    flush(bound, why);
    out_.clear();  // what did not go by the bound will not
    auto left = bound - SerClock::now();
    DfSocketLine::drain(left > SerClock::duration::zero() ? left : SerClock::duration::zero());
}

bool Rfc2217Line::setSpeed(uint32_t aBaudRate, std::string &aWhy) {
    if (fd_ < 0) {
        aWhy = "not open";
        return false;
    }
    SerClock::time_point until = SerClock::now() + std::chrono::milliseconds(SER_NET_RECONNECT_MS);
    out_ += telnet_.baudRate(aBaudRate);
    Waited w = await([this] { return telnet_.confirmed(); }, until, aWhy);
    if (w == kTimedOut) aWhy = "the converter did not confirm the speed within 1 s";
    return w == kDone;
}

void Rfc2217Line::close(bool aGone) {
    if (fd_ < 0) return;
    if (!aGone) {
        std::string why;
        flush(SerClock::now() + std::chrono::seconds(2), why);
    }
    in_.clear();
    out_.clear();
    DfSocketLine::close(aGone);
}

}  // namespace

std::unique_ptr<DfLine> DfLineRfc2217(const char *aDevice, std::string &aWhy) {
    const char *addr = aDevice + 8;  // after "rfc2217:"
    if (SerNetCheckAddress(addr) != 0) {
        aWhy = "not of the form rfc2217:HOST:PORT";
        return nullptr;
    }
    return std::unique_ptr<DfLine>(new Rfc2217Line(addr));
}
