// The Telnet conversation of the rfc2217: line without a socket: what the
// client says, the answers it owes the converter, and the payload it takes
// out of a stream mixed with commands, however the stream is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_rfc2217.h"

namespace {

// Telnet's bytes, spelt out as in RFC 854 and 2217.
const std::string IAC = "\xff", DONT = "\xfe", DO = "\xfd", WONT = "\xfc", WILL = "\xfb", SB = "\xfa", SE = "\xf0",
                  NOP = "\xf1";
const std::string BINARY("\x00", 1), ECHO = "\x01", SGA = "\x03", COM_PORT = "\x2c";

std::string sub(const std::string &body) { return IAC + SB + COM_PORT + body + IAC + SE; }

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += (char)b;
    return s;
}

struct Decoded {
    std::string payload, reply;
};

Decoded feed(DfTelnetClient &t, const std::string &in) {
    Decoded d;
    t.decode((const uint8_t *)in.data(), in.size(), d.payload, d.reply);
    return d;
}

// A client that has said its first words and had them agreed to.
DfTelnetClient agreedClient() {
    DfTelnetClient t;
    t.start();
    feed(t, IAC + DO + COM_PORT + IAC + DO + BINARY + IAC + WILL + BINARY);
    return t;
}

TEST(TelnetClient, OpensWithTheComPortOptionAndBinaryBothWays) {
    DfTelnetClient t;
    EXPECT_EQ(IAC + WILL + COM_PORT + IAC + WILL + BINARY + IAC + DO + BINARY, t.start());
    EXPECT_EQ(DfTelnetClient::kAsked, t.comPort());
}

// What ser2net 4 says when a connection comes: it offers and asks for
// suppress-go-ahead and echo as well; those are refused, the rest agreed
// without a word more (an answer to an answer would never end).
TEST(TelnetClient, RefusesTheOtherOptionsOfAConverterAndAgreesTheRest) {
    DfTelnetClient t;
    t.start();
    Decoded d = feed(t, IAC + WILL + SGA + IAC + DO + SGA + IAC + WILL + ECHO + IAC + DONT + ECHO + IAC + DO + BINARY +
                            IAC + WILL + BINARY + IAC + DO + COM_PORT);
    EXPECT_EQ(IAC + DONT + SGA + IAC + WONT + SGA + IAC + DONT + ECHO, d.reply);
    EXPECT_EQ("", d.payload);
    EXPECT_EQ(DfTelnetClient::kAgreed, t.comPort());
    EXPECT_TRUE(t.binaryIn());
    EXPECT_TRUE(t.binaryOut());
    EXPECT_EQ("", t.fault());
    // the same requests again change nothing and are not answered again
    EXPECT_EQ("", feed(t, IAC + DO + BINARY + IAC + WILL + BINARY + IAC + DO + COM_PORT).reply);
}

TEST(TelnetClient, ARefusalOfTheComPortOptionIsSeen) {
    for (const std::string &refusal : {IAC + DONT + COM_PORT, IAC + WONT + COM_PORT}) {
        SCOPED_TRACE(refusal[1] == DONT[0] ? "DONT" : "WONT");
        DfTelnetClient t;
        t.start();
        Decoded d = feed(t, refusal);
        EXPECT_EQ(DfTelnetClient::kRefused, t.comPort());
        EXPECT_EQ("", d.reply);
    }
}

TEST(TelnetClient, LineSettingsAreTheFiveRequestsAwaitedUntilConfirmed) {
    DfTelnetClient t = agreedClient();
    EXPECT_EQ(sub(bytes({1, 0, 0, 0x4b, 0x00})) + sub(bytes({2, 8})) + sub(bytes({3, 1})) + sub(bytes({4, 1})) +
                  sub(bytes({5, 1})),
              t.lineSettings(19200));
    EXPECT_FALSE(t.confirmed());
    // the confirmations (codes + 100), in pieces, with a modem state notice among them
    feed(t, sub(bytes({101, 0, 0, 0x4b, 0x00})) + sub(bytes({102, 8})));
    EXPECT_FALSE(t.confirmed());
    feed(t, sub(bytes({107, 0x30})) + sub(bytes({103, 1})) + sub(bytes({104, 1})));
    EXPECT_FALSE(t.confirmed());
    feed(t, sub(bytes({105, 1})));
    EXPECT_TRUE(t.confirmed());
    EXPECT_EQ("", t.fault());

    EXPECT_EQ(sub(bytes({1, 0, 0, 0x12, 0xc0})), t.baudRate(4800));
    EXPECT_FALSE(t.confirmed());
    feed(t, sub(bytes({101, 0, 0, 0x12, 0xc0})));
    EXPECT_TRUE(t.confirmed());
}

TEST(TelnetClient, AValueByteIacIsDoubledInARequestAndUndoneInAConfirmation) {
    DfTelnetClient t = agreedClient();
    EXPECT_EQ(sub(bytes({1, 0, 1, 0xff, 0xff, 0})), t.baudRate(0x0001ff00));
    feed(t, sub(bytes({101, 0, 1, 0xff, 0xff, 0})));
    EXPECT_TRUE(t.confirmed());
    EXPECT_EQ("", t.fault());
}

TEST(TelnetClient, AConfirmationWithAnotherValueIsAFault) {
    struct Case {
        std::string confirmation, fault;
    } cases[] = {
        {sub(bytes({101, 0, 0, 0x25, 0x80})), "the converter set the speed to 9600 bit/s, not 19200"},
        {sub(bytes({102, 7})), "the converter set 7 data bits, not 8"},
        {sub(bytes({103, 3})), "the converter set parity 3, not none (1)"},
        {sub(bytes({104, 2})), "the converter set stop size 2, not 1"},
        {sub(bytes({105, 3})), "the converter set flow control 3, not none (1)"},
        {sub(bytes({101, 0x4b, 0})), "the converter's confirmation of a setting is malformed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        DfTelnetClient t = agreedClient();
        t.lineSettings(19200);
        feed(t, c.confirmation);
        EXPECT_EQ(c.fault, t.fault());
    }
}

TEST(TelnetClient, DataBeforeTheAnswerToTheOptionIsNotTelnet) {
    DfTelnetClient t;
    t.start();
    feed(t, "SSH-2.0-OpenSSH_9.2\r\n");
    EXPECT_EQ("the converter's answer is not Telnet (data came before the answer to the COM port option)", t.fault());
    EXPECT_EQ(DfTelnetClient::kAsked, t.comPort());
}

TEST(TelnetClient, PayloadIacIsDoubledOnTheWayOut) {
    DfTelnetClient t = agreedClient();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1bP0#c\x1b\\", "\x1bP0#c\x1b\\"},
        {"\xff", "\xff\xff"},
        {"a\xff\xff" "b", "a\xff\xff\xff\xff" "b"},
        {"\r\n", "\r\n"},  // binary: a CR is a CR
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string out;
        t.encode((const uint8_t *)c.in.data(), c.in.size(), out);
        EXPECT_EQ(c.out, out) << c.in;
    }
}

// The printer's bytes with everything a converter may put among them: a
// doubled IAC, a NOP, notifications of the line and modem state (one with a
// doubled IAC inside), an option request. However the stream is cut into
// reads, the payload and the answers are the same.
TEST(TelnetClient, CommandsAmongTheDataAreTakenOutWhereverTheReadsCutThem) {
    const std::string stream = std::string("\x1bP") + IAC + WILL + ECHO + "1#X" + sub(bytes({107, 0x20})) + IAC + IAC +
                               IAC + NOP + "ab" + sub(bytes({106, 0xff, 0xff})) + IAC + DO + SGA + "\x1b\\" +
                               IAC + SB + "\x18" + "xyz" + IAC + SE + "\x11";
    const std::string payload = "\x1bP1#X\xff" "ab\x1b\\\x11";
    const std::string reply = IAC + DONT + ECHO + IAC + WONT + SGA;

    // whole, cut in two at every place, a byte at a time
    std::vector<std::vector<size_t>> cuts = {{}};
    for (size_t at = 1; at < stream.size(); ++at) cuts.push_back({at});
    std::vector<size_t> every;
    for (size_t at = 1; at < stream.size(); ++at) every.push_back(at);
    cuts.push_back(every);

    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.size() == 1 ? "cut at " + std::to_string(cut[0]) : std::to_string(cut.size()) + " cuts");
        DfTelnetClient t = agreedClient();
        Decoded d;
        size_t from = 0;
        std::vector<size_t> ends = cut;
        ends.push_back(stream.size());
        for (size_t end : ends) {
            Decoded part = feed(t, stream.substr(from, end - from));
            d.payload += part.payload;
            d.reply += part.reply;
            from = end;
        }
        EXPECT_EQ(payload, d.payload);
        EXPECT_EQ(reply, d.reply);
        EXPECT_EQ("", t.fault());
    }
}

TEST(TelnetClient, ASubnegotiationThatLostItsEndEndsAtTheNextCommand) {
    DfTelnetClient t = agreedClient();
    Decoded d = feed(t, IAC + SB + COM_PORT + "\x6b" + IAC + WILL + ECHO + "ok");
    EXPECT_EQ("ok", d.payload);
    EXPECT_EQ(IAC + DONT + ECHO, d.reply);
}

// A converter that will not have binary transmission gets the NVT's CR NUL
// for a bare CR, and its own CR NUL is a CR.
TEST(TelnetClient, WithoutBinaryACarriageReturnTravelsAsCrNul) {
    DfTelnetClient t;
    t.start();
    Decoded d = feed(t, IAC + DO + COM_PORT + IAC + DONT + BINARY + IAC + WONT + BINARY);
    EXPECT_EQ("", d.reply) << "a refusal of what we asked is not answered";
    EXPECT_FALSE(t.binaryIn());
    EXPECT_FALSE(t.binaryOut());
    std::string out;
    const std::string in = "3#e\r\xff";
    t.encode((const uint8_t *)in.data(), in.size(), out);
    EXPECT_EQ(std::string("3#e\r\0\xff\xff", 7), out);
    EXPECT_EQ("#c\r\r\n", feed(t, std::string("#c\r\0\r\n", 6)).payload);
}

}  // namespace
