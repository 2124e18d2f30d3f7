// sha256.h - the digest the journal keeps of a job's body, to tell the same
// job submitted again from another one under the same key.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dfserve {

std::string sha256Hex(const std::string &data);  // 64 lower-case hex digits
// The digest of the parts one after the other, as of their concatenation.
std::string sha256Hex(std::initializer_list<std::string_view> parts);

}  // namespace dfserve
