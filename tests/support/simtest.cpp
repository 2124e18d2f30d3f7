#include "support.h"

namespace dftest {

void SimTest::SetUp() {
#ifdef _WIN32
    // no pseudo-terminals there: the printer listens on the loopback and the
    // library reaches it as tcp:
    if (simOptions.tcpListen.empty() && simOptions.serveFd < 0 && !simOptions.stepped)
        simOptions.tcpListen = "127.0.0.1:0";
#endif
    sim = std::make_unique<dfsim::Simulator>(simOptions);
    sim->start();
    ASSERT_EQ(0, SerSetDevice(1, sim->device().c_str()));
}

void SimTest::TearDown() {
    DfClose();
    if (sim) sim->stop();
    sim.reset();
}

int SimTest::openLink(const char *logName) {
    std::string log = logName ? tmp.file(logName) : std::string();
    int r = DfInit(1, 9600, logName ? log.c_str() : nullptr);
    sim->clearRecord();
    return r;
}

void SimTest::quickTimeouts(int timeout, int offline) {
    gDF.Timeout = static_cast<int2>(timeout);
    gDF.OffLineTimeOut = static_cast<int2>(offline);
}

}  // namespace dftest
