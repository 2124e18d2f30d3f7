// sha256.h - the digest the journal keeps of a job's body, to tell the same
// job submitted again from another one under the same key.
#pragma once

#include <string>

namespace dfserve {

std::string sha256Hex(const std::string &data);  // 64 lower-case hex digits

}  // namespace dfserve
