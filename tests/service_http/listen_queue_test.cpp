// Many clients connecting at once (the tills of a shop after a restart, the
// 64 clients of dfbench): the handshakes the kernel holds until the door
// takes them must not overflow the door's listen queue, or the ones beyond it
// are dropped and retried a second or more later. The queue length of a
// listening socket is what `ss` shows as its Send-Q.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http_door.h"
#include "service.h"
#include "support.h"

namespace {

// Send-Q of the socket listening on the port, -1 when ss cannot tell.
long listenQueue(int port) {
    const std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    char state[32] = {0};
    long recvQ = -1, sendQ = -1;
    const int got = fscanf(f, "%31s %ld %ld", state, &recvQ, &sendQ);
    pclose(f);
    return got == 3 && std::string(state) == "LISTEN" ? sendQ : -1;
}

TEST(service_http_door, ItListensWithRoomForManyClientsConnectingAtOnce) {
    dftest::TempDir tmp;
    dfserve::Config cfg;
    cfg.printers = {{"p1", "sim:paper=" + tmp.file("paper.txt"), 9600, {}}};
    cfg.journal = tmp.file("journal.sqlite");
    dfserve::Service svc(cfg);
    dfserve::http::Settings hs;
    hs.port = 0;
    dfserve::http::Door door(svc, hs);
    const int port = door.bind();
    const long queue = listenQueue(port);
    if (queue < 0) GTEST_SKIP() << "ss (iproute2) cannot show the listening socket";
    EXPECT_GE(queue, 128) << "the door listens with a queue of " << queue;
}

}  // namespace
