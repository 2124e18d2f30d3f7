// service.h - the print service's rows of dfbench (service.cpp).
#pragma once

#include <vector>

#include "bench.h"

namespace dfbench {

// dfserve, the built program, against the library alone, the least an HTTP
// server can do on loopback and a bare SQLite loop; see docs/benchmark.md,
// "The print service".
void measureService(const Settings &s, std::vector<Row> &rows);

}  // namespace dfbench
