// timeutil.h - the wall clock in milliseconds and its ISO 8601 form, as the
// journal and the jobs' JSON give times.
#pragma once

#include <cstdint>
#include <string>

namespace dfserve {

int64_t nowMs();                      // ms since the epoch, the system's wall clock
std::string isoTime(int64_t ms);      // "2026-12-24T10:00:00.123Z" (UTC)

}  // namespace dfserve
