// sha256.cpp - SHA-256 by libcrypto, the digest in hexadecimal.
#include "sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace dfserve {

std::string sha256Hex(std::initializer_list<std::string_view> parts) {
    // fetched once: EVP_sha256() would have every digest look the algorithm
    // up in the providers again (the fetched one is shared by the threads)
    static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    bool ok = sha256 && ctx && EVP_DigestInit_ex(ctx.get(), sha256, nullptr) == 1;
    for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), d, &n) == 1 && n == 32;
    if (!ok) throw std::runtime_error("libcrypto gave no SHA-256 digest");
    static const char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::string &data) { return sha256Hex({std::string_view(data)}); }

}  // namespace dfserve
