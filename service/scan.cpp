// scan.cpp - where a printer answers: each device probed with the status
// queries (DLE, then ENQ) at each speed of the line's table, with short
// timeouts (1 s, no on-line wait).
//
// The probe uses the plain API's line (port 1), not a handle: DfOpen waits
// up to 20 s for a printer on line before it returns, which would make a
// silent device cost two minutes over the six speeds; a bare line open costs
// nothing, and a silent device about a second a speed. The plain API is the
// default printer, one for the process, so scans take turns.
#include <glob.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <set>

#include "df_lib.h"
#include "identity.h"
#include "service.h"

namespace dfserve {

namespace {

std::string canonical(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::vector<std::string> machinePorts() {
    std::vector<std::string> out;
    for (const char *pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        glob_t g;
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
        globfree(&g);
    }
    return out;
}

std::string describe(byte dle, byte enq) {
    std::string s = (dle & DF_DLE_ON_LINE) ? "on line" : "off line";
    if (dle & DF_DLE_PAPER_OUT) s += ", out of paper";
    if (dle & DF_DLE_MALFUNCTION) s += ", malfunction";
    if (enq != 0xFF && (enq & DF_ENQ_TRANSACTION)) s += ", a receipt open";
    return s;
}

}  // namespace

std::vector<PortFound> scanPorts(const std::vector<std::string> &devices, const std::vector<std::string> &inUse,
                                 const char *aByIdDir) {
    static std::mutex turn;
    std::lock_guard<std::mutex> lk(turn);
    std::set<std::string> busy;
    for (const std::string &d : inUse) {
        busy.insert(d);
        busy.insert(canonical(d));
    }
    const std::vector<std::string> list = devices.empty() ? machinePorts() : devices;
    // the speeds of the line's table, the usual ones first
    const uint32_t speeds[] = {9600, 19200, 38400, 4800, 2400, 1200};
    const std::string saved = SerGetDevice(1) ? SerGetDevice(1) : "";
    std::vector<PortFound> out;
    for (const std::string &dev : list) {
        if (busy.count(dev) || busy.count(canonical(dev))) continue;
        PortFound found;
        found.device = dev;
        found.status = "no answer";
        if (!dev.empty() && dev[0] == '/') found.byId = DfByIdName(dev.c_str(), aByIdDir);
        if (dev.empty() || dev[0] != '/' || SerSetDevice(1, dev.c_str()) != 0) {
            found.status = "not a device path";
            out.push_back(found);
            continue;
        }
        for (uint32_t baud : speeds) {
            if (SerInit(1, baud) != 0) {
                found.status = "cannot be opened";
                break;
            }
            gDF.Timeout = 1;
            gDF.OffLineTimeOut = 0;
            byte dle = df_DLE();
            byte enq = dle ? df_ENQ() : 0xFF;
            SerClose();
            if (dle != 0) {
                found.baud = baud;
                found.status = describe(dle, enq);
                break;
            }
        }
        out.push_back(found);
    }
    SerSetDevice(1, saved.empty() ? nullptr : saved.c_str());
    return out;
}

}  // namespace dfserve
