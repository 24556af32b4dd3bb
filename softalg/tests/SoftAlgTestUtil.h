// Helpers of the libTQSoftAlg tests: hex, random bytes, and the OpenSSL
// command line as the reference peer, run in a scratch folder of the build.
#ifndef TQ_SOFTALG_TEST_UTIL_H
#define TQ_SOFTALG_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "TestHex.h"

namespace sa
{
typedef std::vector<unsigned char> Bytes;

inline std::string Hex(const Bytes& b)
{
    return tqtest::toHex(b);
}

inline Bytes FromHex(const std::string& hex)
{
    return tqtest::fromHex(hex);
}

inline Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Deterministic per test so that a failure can be repeated.
inline Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(gen());
    return b;
}

inline std::string ScratchDir()
{
    std::string dir = SOFTALG_SCRATCH_DIR;
    tqtest::mkdirs(dir);
    return dir;
}

inline std::string ScratchPath(const std::string& name)
{
    return ScratchDir() + "/" + name;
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

// Runs a shell command; true when it exits with 0.
inline bool Run(const std::string& cmd)
{
    int rc = std::system((cmd + " 2>>" + ScratchPath("stderr.log")).c_str());
    return rc == 0;
}

// Runs the OpenSSL command line on an input file and returns what it wrote.
inline Bytes OpenSsl(const std::string& args, const Bytes& input, bool* ok = nullptr)
{
    std::string in = ScratchPath("ossl-in.bin");
    std::string out = ScratchPath("ossl-out.bin");
    WriteBytes(in, input);
    std::remove(out.c_str());
    bool good = Run("openssl " + args + " -in '" + in + "' -out '" + out + "'");
    if (ok)
        *ok = good;
    else
        EXPECT_TRUE(good) << "openssl " << args;
    return ReadBytes(out);
}
// The same for commands that take their input file as the last argument.
inline Bytes OpenSslFileArg(const std::string& args, const Bytes& input)
{
    std::string in = ScratchPath("ossl-in.bin");
    std::string out = ScratchPath("ossl-out.bin");
    WriteBytes(in, input);
    std::remove(out.c_str());
    EXPECT_TRUE(Run("openssl " + args + " -out '" + out + "' '" + in + "'")) << "openssl " << args;
    return ReadBytes(out);
}
}  // namespace sa

#endif
