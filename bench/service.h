// service.h - the print service's rows of dfbench (service.cpp).
#pragma once

#include <string>
#include <vector>

#include "bench.h"

namespace dfbench {

// dfserve, the built program, against the library alone, the least an HTTP
// server can do on loopback and a bare SQLite loop; see docs/benchmark.md,
// "The print service".
void measureService(const Settings &s, std::vector<Row> &rows);
// A receipt while the journal prunes a year of jobs against one without
// (prune.cpp; docs/benchmark.md, "The journal's pruning").
void pruneRows(const Settings &s, const std::string &dir, std::vector<Row> &rows);

class HttpClient;
// A receipt's POST to dfserve on port (with Prefer: wait=60 when wait), its
// Idempotency-Key made of what; and whether its answer says it printed
// (failure says why not).
std::string receiptPost(int port, const std::string &printer, const std::string &body, bool wait, const char *what);
bool printed(HttpClient &c, const std::string &request, std::string &failure);

}  // namespace dfbench
