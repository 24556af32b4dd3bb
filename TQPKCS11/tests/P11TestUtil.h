// Helpers of the provider's unit tests: bytes, files in the test's scratch
// folder and the OpenSSL command line as the reference peer.
#ifndef TQ_P11_TEST_UTIL_H
#define TQ_P11_TEST_UTIL_H

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "TestHex.h"

namespace p11test
{
typedef std::vector<unsigned char> Bytes;

inline Bytes FromHex(const std::string& hex)
{
    return tqtest::fromHex(hex);
}

inline std::string Hex(const unsigned char* p, size_t n)
{
    return tqtest::toHex(p, n);
}

inline std::string Hex(const Bytes& b)
{
    return tqtest::toHex(b);
}

// Deterministic per seed, so that a failure can be repeated.
inline Bytes RandomBytes(std::mt19937& gen, size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(gen());
    return b;
}

inline std::string Scratch(const std::string& name)
{
    tqtest::mkdirs(P11_SCRATCH_DIR);
    return std::string(P11_SCRATCH_DIR) + "/" + name;
}

inline void WriteBytes(const std::string& path, const Bytes& b)
{
    tqtest::writeFile(path, std::string(b.begin(), b.end()));
}

inline Bytes ReadBytes(const std::string& path)
{
    std::string s = tqtest::readFile(path);
    return Bytes(s.begin(), s.end());
}

// Runs a shell command in the scratch folder: its exit status, and what it
// wrote to standard output and standard error.
inline int Run(const std::string& cmd, std::string* output)
{
    std::string full = "cd '" + std::string(P11_SCRATCH_DIR) + "' && " + cmd + " 2>&1";
    tqtest::mkdirs(P11_SCRATCH_DIR);
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (output != nullptr)
        *output = out;
    return st;
}

// An OpenSSL command that must succeed; its output.
inline std::string Openssl(const std::string& args)
{
    std::string out;
    int st = Run("openssl " + args, &out);
    EXPECT_EQ(0, st) << "openssl " << args << "\n" << out;
    return out;
}
}  // namespace p11test

#endif
