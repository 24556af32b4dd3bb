// SM4 and AES through TQCreateCipher (both directions), SM3, SHA-1 and
// SHA-256 through TQCreateMessageDigest, and SM2 encryption and decryption
// through the SM2 cipher object, each beside OpenSSL's EVP on the same data in
// the same run. Prints the throughput ratio of every pair (this code /
// OpenSSL), from wall time and from CPU time; the rows marked "portable" run
// this code with the processor's SHA and AES instructions left unused.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "BenchSupport.h"
#include "TQAlgIds.h"
#include "TQSoftAlgApi.h"
#include "cpu_features.h"

namespace
{
// Fills n bytes with a fixed pattern, so both libraries work on identical data in every run. Byte
// i is (i * 131 + 7) mod 256, which starts 7, 138, 13 and repeats after 256 bytes because 131 is
// odd.
std::vector<unsigned char> Data(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

// Only the first 16 bytes are set and used: OursCipher passes a length of 16, and the EVP ciphers
// named in main all take 128-bit keys.
const unsigned char kKey[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kIv[16] = {0xa5};

// The portable code for one benchmark, the processor's instructions after it.
struct Portable
{
    // Passing false also makes the call, so an ordinary row starts by switching the override off
    // explicitly.
    explicit Portable(bool on) : m_on(on) { cpu_features_force_portable(on); }
    ~Portable()
    {
        // The setting outlives the benchmark that made it, so without this reset later rows would
        // run portable code too. As a destructor it also covers the early return in OursCipher.
        if (m_on)
            cpu_features_force_portable(0);
    }
    bool m_on;
};

// Times CipherUpdate alone: creation and key setup happen once, before the loop. One cipher object
// serves all iterations and is not initialised again between them. n should be a multiple of the
// 16-byte block, as both sizes in main are, because out has no spare room.
void OursCipher(benchmark::State& st, unsigned long alg, unsigned long mode, bool encrypt,
                bool portable)
{
    // Set before the cipher is created, so that creation, key setup and the timed calls all run
    // under the same setting.
    Portable path(portable);
    size_t n = static_cast<size_t>(st.range(0));
    std::vector<unsigned char> in = Data(n), out(n);
    CCipher* c = TQCreateCipher(alg);
    if (!c || c->Init(mode, kKey, 16, kIv, 16, encrypt ? 1 : 0, 0) != 0)
    {
        st.SkipWithError("init");
        TQDestroyCipher(c);
        return;
    }
    for (auto _ : st)
    {
        // The call receives the address of len, so the capacity is set afresh for each pass.
        unsigned long len = out.size();
        if (c->CipherUpdate(in.data(), n, out.data(), &len) != 0)
            st.SkipWithError("cipher");
        // Makes the output count as used, so the compiler cannot drop the work that produced it.
        benchmark::DoNotOptimize(out.data());
    }
    TQDestroyCipher(c);
    // Turns the time into a byte rate: 1000 iterations at 64 bytes count as 64000 bytes.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// The OpenSSL counterpart of OursCipher, with the same key, IV and data, and with setup again
// outside the loop. In CBC mode the chaining value carries over from one iteration to the next.
void EvpCipher(benchmark::State& st, const char* name, bool encrypt)
{
    size_t n = static_cast<size_t>(st.range(0));
    // EVP may write up to one block more than the input length in an update, so the buffer has
    // room beyond n.
    std::vector<unsigned char> in = Data(n), out(n + 32);
    // Fetched once up front, so the algorithm lookup is not part of the measured time.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || EVP_CipherInit_ex2(ctx, cipher, kKey, kIv, encrypt ? 1 : 0, nullptr) != 1)
    {
        st.SkipWithError("init");
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        return;
    }
    // Without padding a decryption holds no block back.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : st)
    {
        int len = 0;
        if (EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n)) != 1)
            st.SkipWithError("cipher");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// Each iteration hashes the whole buffer in one Digest call on a reused object. The 64-byte output
// holds the largest result needed here, 32 bytes for SM3 and SHA-256.
void OursDigest(benchmark::State& st, unsigned long hashId, bool portable)
{
    Portable path(portable);
    size_t n = static_cast<size_t>(st.range(0));
    std::vector<unsigned char> in = Data(n), out(64);
    MessageDigest* d = TQCreateMessageDigest(hashId);
    for (auto _ : st)
    {
        unsigned long len = out.size();
        if (d->Digest(in.data(), n, out.data(), &len) != 0)
            st.SkipWithError("digest");
        benchmark::DoNotOptimize(out.data());
    }
    TQDestroyMessageDigest(d);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void EvpDigest(benchmark::State& st, const char* name)
{
    size_t n = static_cast<size_t>(st.range(0));
    std::vector<unsigned char> in = Data(n), out(64);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : st)
    {
        unsigned int len = 0;
        // Init, update and final are all timed, to match the complete hash that Digest computes in
        // OursDigest. The _ex form of final leaves the context ready for the next init.
        if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, in.data(), n) != 1 ||
            EVP_DigestFinal_ex(ctx, out.data(), &len) != 1)
            st.SkipWithError("digest");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// ---- SM2 through the cipher object: one key pair for both sides ----
struct Sm2Pair
{
    // pub holds the two 32-byte coordinates without a leading format byte; d is the private key.
    unsigned char pub[64], d[32];
    unsigned char msg[32];  // a session key
    EVP_PKEY* pkey = nullptr;
    // The same message encrypted by each library. Each side decrypts its own ciphertext, so the
    // two layouts need not agree.
    std::vector<unsigned char> ours, theirs;

    Sm2Pair()
    {
        CCipher* c = TQCreateCipher(TQ_ALG_SM2);
        c->GenKey(pub, d);
        for (size_t i = 0; i < sizeof msg; ++i)
            msg[i] = static_cast<unsigned char>(i * 29 + 3);
        // OpenSSL's encoding of an uncompressed point is 0x04 followed by both coordinates, hence
        // 65 bytes against the 64 in pub.
        unsigned char point[65] = {0x04};
        memcpy(point + 1, pub, sizeof pub);
        pkey = benchsupport::OpensslSm2Key(d, point);
        c->Init(0, pub, sizeof pub, nullptr, 0, 1, 0);
        // SM2 adds a 64-byte curve point and a 32-byte hash to the message, so 32 bytes become
        // 128. OursSm2 passes this vector's size as the ciphertext length, so it has to be exact.
        ours.resize(sizeof msg + 96);
        unsigned long len = ours.size();
        c->Cipher(msg, sizeof msg, ours.data(), &len);
        TQDestroyCipher(c);
        theirs = benchsupport::OpensslSm2Encrypt(pkey, msg, sizeof msg);
    }
    ~Sm2Pair() { EVP_PKEY_free(pkey); }
};

Sm2Pair& sm2Pair()
{
    // Built on first use and then shared by the four SM2 benchmarks. Each asks for it before its
    // timing loop, which keeps key generation out of the results.
    static Sm2Pair p;
    return p;
}

void OursSm2(benchmark::State& st, bool encrypt)
{
    Sm2Pair& p = sm2Pair();
    CCipher* c = TQCreateCipher(TQ_ALG_SM2);
    // Encryption takes the public key with direction flag 1, decryption the private key with flag
    // 0.
    if (encrypt)
        c->Init(0, p.pub, sizeof p.pub, nullptr, 0, 1, 0);
    else
        c->Init(0, p.d, sizeof p.d, nullptr, 0, 0, 0);
    // 128 bytes fit either direction: a full ciphertext or the 32-byte message.
    std::vector<unsigned char> out(p.ours.size());
    for (auto _ : st)
    {
        unsigned long len = out.size();
        unsigned long rc = encrypt ? c->Cipher(p.msg, sizeof p.msg, out.data(), &len)
                                   : c->Cipher(p.ours.data(), p.ours.size(), out.data(), &len);
        if (rc != 0)
            st.SkipWithError("cipher");
        benchmark::DoNotOptimize(out.data());
    }
    TQDestroyCipher(c);
}
}  // namespace

int main(int argc, char** argv)
{
    std::vector<benchsupport::Pair> pairs;
    // Four blocks, where the cost per call weighs heavily, and 1024 blocks, where bulk speed
    // dominates.
    const int sizes[] = {64, 16384};
    const std::string big = std::to_string(sizes[1]);
    // A row of this code with the instructions unused, at the larger size.
    auto addPortable = [&](const std::string& name)
    {
        // For AES128-CBC-enc this pairs "AES128-CBC-enc/TQSoftAlg-portable/16384" with
        // "AES128-CBC-enc/OpenSSL/16384", the same OpenSSL row that the ordinary pair uses.
        pairs.push_back({name + " " + big + " B portable", name + "/TQSoftAlg-portable/" + big,
                         name + "/OpenSSL/" + big});
    };
    struct CipherPair
    {
        const char* name;
        unsigned long alg;
        // 1 goes with the CBC names and 2 with the ECB names; mode and evp must be changed
        // together.
        unsigned long mode;
        bool encrypt;
        const char* evp;
        // True adds a portable row for this algorithm.
        bool accelerated;
    };
    const CipherPair ciphers[] = {
        {"SM4-ECB", TQ_ALG_SMS4, 2, true, "SM4-ECB", false},
        {"SM4-CBC", TQ_ALG_SMS4, 1, true, "SM4-CBC", false},
        {"AES128-ECB-enc", TQ_ALG_AES, 2, true, "AES-128-ECB", true},
        {"AES128-ECB-dec", TQ_ALG_AES, 2, false, "AES-128-ECB", true},
        {"AES128-CBC-enc", TQ_ALG_AES, 1, true, "AES-128-CBC", true},
        {"AES128-CBC-dec", TQ_ALG_AES, 1, false, "AES-128-CBC", true},
    };
    for (const CipherPair& c : ciphers)
    {
        // The arguments after the function are stored and handed to it when the benchmark runs.
        // Arg appends its value to the name, giving "SM4-ECB/TQSoftAlg/64".
        benchmark::RegisterBenchmark((std::string(c.name) + "/TQSoftAlg").c_str(), OursCipher,
                                     c.alg, c.mode, c.encrypt, false)
            ->Arg(sizes[0])
            ->Arg(sizes[1]);
        benchmark::RegisterBenchmark((std::string(c.name) + "/OpenSSL").c_str(), EvpCipher, c.evp,
                                     c.encrypt)
            ->Arg(sizes[0])
            ->Arg(sizes[1]);
        // These strings must equal the registered names with their size suffix, or the pair will
        // not match its results.
        for (int n : sizes)
            pairs.push_back({std::string(c.name) + " " + std::to_string(n) + " B",
                             std::string(c.name) + "/TQSoftAlg/" + std::to_string(n),
                             std::string(c.name) + "/OpenSSL/" + std::to_string(n)});
        if (c.accelerated)
        {
            // Registered at the larger size only, the one addPortable puts in its names.
            benchmark::RegisterBenchmark((std::string(c.name) + "/TQSoftAlg-portable").c_str(),
                                         OursCipher, c.alg, c.mode, c.encrypt, true)
                ->Arg(sizes[1]);
            addPortable(c.name);
        }
    }
    struct DigestPair
    {
        const char* name;
        unsigned long id;
        const char* evp;
        bool accelerated;
    };
    const DigestPair digests[] = {{"SM3", TQ_ALG_SM3, "SM3", false},
                                  {"SHA1", TQ_ALG_SHA1, "SHA1", true},
                                  {"SHA256", TQ_ALG_SHA256, "SHA256", true}};
    for (const DigestPair& d : digests)
    {
        benchmark::RegisterBenchmark((std::string(d.name) + "/TQSoftAlg").c_str(), OursDigest, d.id,
                                     false)
            ->Arg(sizes[0])
            ->Arg(sizes[1]);
        if (d.accelerated)
        {
            benchmark::RegisterBenchmark((std::string(d.name) + "/TQSoftAlg-portable").c_str(),
                                         OursDigest, d.id, true)
                ->Arg(sizes[1]);
        }
        benchmark::RegisterBenchmark((std::string(d.name) + "/OpenSSL").c_str(), EvpDigest, d.evp)
            ->Arg(sizes[0])
            ->Arg(sizes[1]);
        for (int n : sizes)
            pairs.push_back({std::string(d.name) + " " + std::to_string(n) + " B",
                             std::string(d.name) + "/TQSoftAlg/" + std::to_string(n),
                             std::string(d.name) + "/OpenSSL/" + std::to_string(n)});
        if (d.accelerated)
            addPortable(d.name);
    }
    // The SM2 rows have a fixed message and no Arg, so their names carry no size suffix in the
    // pairs either.
    benchmark::RegisterBenchmark("SM2-encrypt/TQSoftAlg", OursSm2, true);
    benchmark::RegisterBenchmark("SM2-encrypt/OpenSSL",
                                 [](benchmark::State& st)
                                 {
                                     // Fetched inside the lambda, so the key pair is made when the
                                     // benchmark runs and not while it is being registered.
                                     Sm2Pair& p = sm2Pair();
                                     benchsupport::OpensslSm2EncryptLoop(st, p.pkey, p.msg,
                                                                         sizeof p.msg);
                                 });
    pairs.push_back({"SM2 encrypt 32 B", "SM2-encrypt/TQSoftAlg", "SM2-encrypt/OpenSSL"});
    benchmark::RegisterBenchmark("SM2-decrypt/TQSoftAlg", OursSm2, false);
    benchmark::RegisterBenchmark(
        "SM2-decrypt/OpenSSL", [](benchmark::State& st)
        { benchsupport::OpensslSm2DecryptLoop(st, sm2Pair().pkey, sm2Pair().theirs); });
    pairs.push_back({"SM2 decrypt 32 B", "SM2-decrypt/TQSoftAlg", "SM2-decrypt/OpenSSL"});

    // Everything must be registered and paired before this call, which runs the benchmarks and
    // supplies the exit status. The title takes its version text from the OpenSSL library loaded
    // at run time.
    return benchsupport::RunAndPrintRatios(
        argc, argv, pairs,
        std::string("throughput ratio (this code / OpenSSL EVP, ") +
            OpenSSL_version(OPENSSL_VERSION) + ")",
        true);
}
