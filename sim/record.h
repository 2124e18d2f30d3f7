// record.h - the simulator's records of what it was sent and what it did,
// kept whole or (Options::recordLimit) their newest part only.
#pragma once

#include <cstddef>
#include <vector>

namespace dfsim {

// A record with a limit that has grown to twice the limit drops its oldest
// entries down to the limit: each entry is moved once on average.
template <class T>
void keepNewest(std::vector<T> &record, size_t limit) {
    if (limit > 0 && record.size() >= 2 * limit)
        record.erase(record.begin(), record.end() - static_cast<std::ptrdiff_t>(limit));
}

// The limit of the records with fewer, larger entries (sequences, receipts).
inline size_t fewerOf(size_t limit) { return limit ? (limit / 32 ? limit / 32 : 1) : 0; }

}  // namespace dfsim
