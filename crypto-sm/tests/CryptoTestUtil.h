// Helpers shared by the crypto-sm tests: hex, random bytes, a seeded random
// source, OpenSSL runs.
#ifndef TQ_CRYPTOSM_TEST_UTIL_H
#define TQ_CRYPTOSM_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "TestFiles.h"
#include "TestHex.h"

namespace cryptotest
{
using Bytes = std::vector<unsigned char>;

using tqtest::fromHex;
using tqtest::toHex;

inline Bytes randomBytes(size_t n)
{
    Bytes b(n);
    if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        abort();
    return b;
}

inline Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A folder of the build tree for this test's files.
inline std::string workDir(const std::string& name)
{
    std::string dir = std::string(TQ_TEST_WORKDIR) + "/" + name;
    tqtest::mkdirs(dir);
    return dir;
}

inline void writeBytes(const std::string& path, const Bytes& b)
{
    tqtest::writeFile(path, std::string(b.begin(), b.end()));
}

inline Bytes readBytes(const std::string& path)
{
    std::string s = tqtest::readFile(path);
    return Bytes(s.begin(), s.end());
}

// Runs the OpenSSL command line with the given arguments (already quoted
// where needed); returns its exit status, output in *out.
inline int runOpenssl(const std::string& args, std::string* out = nullptr)
{
    std::string cmd = std::string(TQ_OPENSSL_EXE) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
// A fast, seeded random source for the many random rounds, in the library's
// random-function shape (fn with the object as its context).
struct Drbg
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Drbg()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0)
            abort();
    }
    ~Drbg()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    Drbg(const Drbg&) = delete;
    Drbg& operator=(const Drbg&) = delete;
    static int fn(void* p, unsigned char* out, size_t len)
    {
        return mbedtls_ctr_drbg_random(&static_cast<Drbg*>(p)->drbg, out, len);
    }
};
}  // namespace cryptotest

#endif
