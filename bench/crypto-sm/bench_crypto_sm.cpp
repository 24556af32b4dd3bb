// SM3, SM4-ECB, SM4-CBC and SM2 sign, verify, encrypt and decrypt of
// crypto-sm beside OpenSSL 3 in the same process. Each pair is printed at the end as a ratio of
// throughputs: this code / OpenSSL (above 1: this code is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "sm2.h"
#include "sm3.h"
#include "sm4.h"

namespace
{
std::vector<unsigned char> buffer(size_t n)
{
    std::vector<unsigned char> b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// ---- SM3 ----
void Sm3Ours(benchmark::State& st)
{
    auto in = buffer(static_cast<size_t>(st.range(0)));
    unsigned char out[32];
    for (auto _ : st)
    {
        sm3(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void Sm3Openssl(benchmark::State& st)
{
    auto in = buffer(static_cast<size_t>(st.range(0)));
    unsigned char out[32];
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    for (auto _ : st)
    {
        EVP_DigestInit_ex(c, md, nullptr);
        EVP_DigestUpdate(c, in.data(), in.size());
        EVP_DigestFinal_ex(c, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// ---- SM4 ----
const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

void Sm4EcbOurs(benchmark::State& st)
{
    auto in = buffer(static_cast<size_t>(st.range(0)));
    std::vector<unsigned char> out(in.size());
    sm4_context ctx;
    sm4_init(&ctx);
    sm4_setkey_enc(&ctx, kKey);
    for (auto _ : st)
    {
        for (size_t off = 0; off < in.size(); off += 16)
            sm4_crypt_ecb(&ctx, in.data() + off, out.data() + off);
        benchmark::DoNotOptimize(out.data());
    }
    sm4_free(&ctx);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void Sm4CbcOurs(benchmark::State& st, int mode)
{
    auto in = buffer(static_cast<size_t>(st.range(0)));
    std::vector<unsigned char> out(in.size());
    unsigned char iv[16] = {0};
    sm4_context ctx;
    sm4_init(&ctx);
    mode == SM4_ENCRYPT ? sm4_setkey_enc(&ctx, kKey) : sm4_setkey_dec(&ctx, kKey);
    for (auto _ : st)
    {
        sm4_crypt_cbc(&ctx, mode, in.size(), iv, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    sm4_free(&ctx);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void Sm4Openssl(benchmark::State& st, const char* name, int enc)
{
    auto in = buffer(static_cast<size_t>(st.range(0)));
    std::vector<unsigned char> out(in.size() + 16);
    unsigned char iv[16] = {0};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher, nullptr, kKey, iv, enc);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int len = 0;
    for (auto _ : st)
    {
        EVP_CipherUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// ---- SM2: one key for both sides; signatures over a 32-byte digest ----
struct Sm2Fixture
{
    sm2_context ctx;
    EVP_PKEY* pkey = nullptr;
    unsigned char e[32];
    unsigned char r[32], s[32];
    std::vector<unsigned char> der;
    // A 32-byte message (a session key), encrypted once by each side.
    unsigned char msg[32];
    std::vector<unsigned char> ours, theirs;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;

    Sm2Fixture()
    {
        RAND_bytes(e, sizeof(e));
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        sm2_init(&ctx);
        sm2_gen_keypair(&ctx, mbedtls_ctr_drbg_random, &drbg);

        unsigned char pub[65], d[32];
        size_t plen = sizeof(pub);
        sm2_pubkey_write_binary(&ctx, pub, &plen);
        mbedtls_mpi_write_binary(&ctx.d, d, sizeof(d));
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        BIGNUM* bn = BN_bin2bn(d, sizeof(d), nullptr);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, plen);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        EVP_PKEY_fromdata_init(pc);
        EVP_PKEY_fromdata(pc, &pkey, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(pc);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_clear_free(bn);

        sm2_sign(&ctx, e, sizeof(e), r, s, mbedtls_ctr_drbg_random, &drbg);
        EVP_PKEY_CTX* sc = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        size_t len = 80;
        der.resize(len);
        EVP_PKEY_sign_init(sc);
        EVP_PKEY_sign(sc, der.data(), &len, e, sizeof(e));
        der.resize(len);
        EVP_PKEY_CTX_free(sc);

        RAND_bytes(msg, sizeof(msg));
        ours.resize(sizeof(msg) + SM2_CIPHERTEXT_OVERHEAD);
        len = ours.size();
        sm2_encrypt(&ctx, msg, sizeof(msg), ours.data(), &len, mbedtls_ctr_drbg_random, &drbg);
        EVP_PKEY_CTX* ec = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        EVP_PKEY_encrypt_init(ec);
        EVP_PKEY_encrypt(ec, nullptr, &len, msg, sizeof(msg));
        theirs.resize(len);
        EVP_PKEY_encrypt(ec, theirs.data(), &len, msg, sizeof(msg));
        theirs.resize(len);
        EVP_PKEY_CTX_free(ec);
    }
    ~Sm2Fixture()
    {
        EVP_PKEY_free(pkey);
        sm2_free(&ctx);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

Sm2Fixture& sm2Fixture()
{
    static Sm2Fixture f;
    return f;
}

void Sm2SignOurs(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    unsigned char r[32], s[32];
    for (auto _ : st)
    {
        if (sm2_sign(&f.ctx, f.e, sizeof(f.e), r, s, mbedtls_ctr_drbg_random, &f.drbg) != 0)
            st.SkipWithError("sm2_sign failed");
        benchmark::DoNotOptimize(s);
    }
}

// The random source that every call sets up afresh (f_rng NULL).
void Sm2SignDefaultRngOurs(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    unsigned char r[32], s[32];
    for (auto _ : st)
    {
        if (sm2_sign(&f.ctx, f.e, sizeof(f.e), r, s, nullptr, nullptr) != 0)
            st.SkipWithError("sm2_sign failed");
        benchmark::DoNotOptimize(s);
    }
}

void Sm2SignOpenssl(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, f.pkey, nullptr);
    EVP_PKEY_sign_init(c);
    unsigned char sig[80];
    for (auto _ : st)
    {
        size_t len = sizeof(sig);
        if (EVP_PKEY_sign(c, sig, &len, f.e, sizeof(f.e)) != 1)
            st.SkipWithError("EVP_PKEY_sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(c);
}

void Sm2VerifyOurs(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    for (auto _ : st)
    {
        if (sm2_verify(&f.ctx, f.e, sizeof(f.e), f.r, f.s) != 0)
            st.SkipWithError("sm2_verify failed");
    }
}

void Sm2VerifyOpenssl(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, f.pkey, nullptr);
    EVP_PKEY_verify_init(c);
    for (auto _ : st)
    {
        if (EVP_PKEY_verify(c, f.der.data(), f.der.size(), f.e, sizeof(f.e)) != 1)
            st.SkipWithError("EVP_PKEY_verify failed");
    }
    EVP_PKEY_CTX_free(c);
}

void Sm2EncryptOurs(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    std::vector<unsigned char> out(f.ours.size());
    for (auto _ : st)
    {
        size_t len = out.size();
        if (sm2_encrypt(&f.ctx, f.msg, sizeof(f.msg), out.data(), &len, mbedtls_ctr_drbg_random,
                        &f.drbg) != 0)
            st.SkipWithError("sm2_encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
}

void Sm2EncryptOpenssl(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, f.pkey, nullptr);
    EVP_PKEY_encrypt_init(c);
    std::vector<unsigned char> out(f.theirs.size() + 16);
    for (auto _ : st)
    {
        size_t len = out.size();
        if (EVP_PKEY_encrypt(c, out.data(), &len, f.msg, sizeof(f.msg)) != 1)
            st.SkipWithError("EVP_PKEY_encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(c);
}

void Sm2DecryptOurs(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    unsigned char out[sizeof(f.msg)];
    for (auto _ : st)
    {
        size_t len = sizeof(out);
        if (sm2_decrypt(&f.ctx, f.ours.data(), f.ours.size(), out, &len) != 0)
            st.SkipWithError("sm2_decrypt failed");
        benchmark::DoNotOptimize(out);
    }
}

void Sm2DecryptOpenssl(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, f.pkey, nullptr);
    EVP_PKEY_decrypt_init(c);
    unsigned char out[sizeof(f.msg) + 16];
    for (auto _ : st)
    {
        size_t len = sizeof(out);
        if (EVP_PKEY_decrypt(c, out, &len, f.theirs.data(), f.theirs.size()) != 1)
            st.SkipWithError("EVP_PKEY_decrypt failed");
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(c);
}

// Keeps each benchmark's time per iteration, by name, for the ratio table:
// the median of the repetitions when there are several.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
        {
            if (r.error_occurred)
                continue;
            if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                seconds[r.run_name.str()] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                seconds[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

struct Pair
{
    const char* label;
    std::string ours, openssl;
};
}  // namespace

int main(int argc, char** argv)
{
    std::vector<Pair> pairs;
    auto add = [&](const char* label, std::string ours, std::string theirs) {
        pairs.push_back({label, ours, theirs});
    };

    for (int64_t n : {64, 1024, 8192})
    {
        benchmark::RegisterBenchmark("SM3/ours", Sm3Ours)->Arg(n);
        benchmark::RegisterBenchmark("SM3/openssl", Sm3Openssl)->Arg(n);
    }
    add("SM3 64 B", "SM3/ours/64", "SM3/openssl/64");
    add("SM3 1 KiB", "SM3/ours/1024", "SM3/openssl/1024");
    add("SM3 8 KiB", "SM3/ours/8192", "SM3/openssl/8192");

    benchmark::RegisterBenchmark("SM4-ECB/ours", Sm4EcbOurs)->Arg(8192);
    benchmark::RegisterBenchmark("SM4-ECB/openssl",
                                 [](benchmark::State& s) { Sm4Openssl(s, "SM4-ECB", 1); })
        ->Arg(8192);
    add("SM4-ECB 8 KiB", "SM4-ECB/ours/8192", "SM4-ECB/openssl/8192");
    benchmark::RegisterBenchmark("SM4-CBC-enc/ours",
                                 [](benchmark::State& s) { Sm4CbcOurs(s, SM4_ENCRYPT); })
        ->Arg(8192);
    benchmark::RegisterBenchmark("SM4-CBC-enc/openssl",
                                 [](benchmark::State& s) { Sm4Openssl(s, "SM4-CBC", 1); })
        ->Arg(8192);
    add("SM4-CBC encrypt 8 KiB", "SM4-CBC-enc/ours/8192", "SM4-CBC-enc/openssl/8192");
    benchmark::RegisterBenchmark("SM4-CBC-dec/ours",
                                 [](benchmark::State& s) { Sm4CbcOurs(s, SM4_DECRYPT); })
        ->Arg(8192);
    benchmark::RegisterBenchmark("SM4-CBC-dec/openssl",
                                 [](benchmark::State& s) { Sm4Openssl(s, "SM4-CBC", 0); })
        ->Arg(8192);
    add("SM4-CBC decrypt 8 KiB", "SM4-CBC-dec/ours/8192", "SM4-CBC-dec/openssl/8192");

    benchmark::RegisterBenchmark("SM2-sign/ours", Sm2SignOurs);
    benchmark::RegisterBenchmark("SM2-sign/openssl", Sm2SignOpenssl);
    add("SM2 sign", "SM2-sign/ours", "SM2-sign/openssl");
    benchmark::RegisterBenchmark("SM2-sign-default-rng/ours", Sm2SignDefaultRngOurs);
    add("SM2 sign, own source", "SM2-sign-default-rng/ours", "SM2-sign/openssl");
    benchmark::RegisterBenchmark("SM2-verify/ours", Sm2VerifyOurs);
    benchmark::RegisterBenchmark("SM2-verify/openssl", Sm2VerifyOpenssl);
    add("SM2 verify", "SM2-verify/ours", "SM2-verify/openssl");
    benchmark::RegisterBenchmark("SM2-encrypt/ours", Sm2EncryptOurs);
    benchmark::RegisterBenchmark("SM2-encrypt/openssl", Sm2EncryptOpenssl);
    add("SM2 encrypt 32 B", "SM2-encrypt/ours", "SM2-encrypt/openssl");
    benchmark::RegisterBenchmark("SM2-decrypt/ours", Sm2DecryptOurs);
    benchmark::RegisterBenchmark("SM2-decrypt/openssl", Sm2DecryptOpenssl);
    add("SM2 decrypt 32 B", "SM2-decrypt/ours", "SM2-decrypt/openssl");

    // Unless told otherwise: five repetitions of each, interleaved at random
    // so that a busy moment of the machine does not fall on one side only.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5",
                mix = "--benchmark_enable_random_interleaving=true",
                time = "--benchmark_min_time=0.2", only = "--benchmark_report_aggregates_only=true";
    bool given = false;
    for (int i = 1; i < argc; i++)
        given = given || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given)
        for (std::string* a : {&reps, &mix, &time, &only})
            args.push_back(&(*a)[0]);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nratio = throughput of this code / throughput of OpenSSL %s\n",
           OpenSSL_version(OPENSSL_VERSION));
    for (const Pair& p : pairs)
    {
        auto a = reporter.seconds.find(p.ours), b = reporter.seconds.find(p.openssl);
        if (a == reporter.seconds.end() || b == reporter.seconds.end() || a->second <= 0)
            continue;
        printf("  %-24s %6.2f\n", p.label, b->second / a->second);
    }
    benchmark::Shutdown();
    return 0;
}
