// mqtt.h - the MQTT door's row (mqtt.cpp) and the fleet's rows
// (fleetrows.cpp) of dfbench.
#pragma once

#include <vector>

#include "bench.h"

namespace dfbench {

// A receipt published to dfserve's MQTT door and timed to its done, against
// the same receipt over HTTP with Prefer: wait; see docs/benchmark.md,
// "Over MQTT".
void measureMqtt(const Settings &s, std::vector<Row> &rows);

// The fleet of sites (bench/fleet/fleet.py --bench, run as root): publish to
// done at N sites and the fleet's jobs per second against N times one site
// alone; see docs/benchmark.md, "Fleet". Only by name (--only fleet).
void measureFleet(const Settings &s, std::vector<Row> &rows);

}  // namespace dfbench
