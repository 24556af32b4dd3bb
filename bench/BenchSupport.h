// Shared by the benchmarks: every pair (this code, its peer) is printed at
// the end as a ratio of throughputs, from the median of repetitions that are
// interleaved at random, so that a busy moment of the machine does not fall
// on one side only; and an OpenSSL key made from an SM2 key pair.
#ifndef TQ_BENCH_SUPPORT_H
#define TQ_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace benchsupport
{
// Keeps each benchmark's time per iteration, by name, as wall time and as
// the thread's CPU time: the median of the repetitions when there are several.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> seconds, cpuSeconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
        {
            if (r.error_occurred)
                continue;
            if ((r.run_type == Run::RT_Iteration && r.repetitions <= 1) ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
            {
                seconds[r.run_name.str()] = r.GetAdjustedRealTime();
                cpuSeconds[r.run_name.str()] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

struct Pair
{
    std::string label, ours, peer;
    bool cpu = true;  // false: no CPU column (a call that waits on a device)
};

// Runs the registered benchmarks (unless told otherwise: five repetitions of
// each, interleaved) and prints one ratio per pair: peer time / our time.
// With cpuToo, a second column from the thread's CPU time: for code that only
// computes, it leaves out the time the thread waited for a core that other
// work on a shared machine held.
inline int RunAndPrintRatios(int argc, char** argv, const std::vector<Pair>& pairs,
                             const std::string& heading, bool cpuToo = false)
{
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

    printf("\n%s\n", heading.c_str());
    if (cpuToo)
        printf("  %-34s %6s %6s\n", "", "wall", "CPU");
    for (const Pair& p : pairs)
    {
        auto a = reporter.seconds.find(p.ours), b = reporter.seconds.find(p.peer);
        if (a == reporter.seconds.end() || b == reporter.seconds.end() || a->second <= 0)
            continue;
        printf("  %-34s %6.2f", p.label.c_str(), b->second / a->second);
        double ca = reporter.cpuSeconds[p.ours], cb = reporter.cpuSeconds[p.peer];
        if (cpuToo && p.cpu && ca > 0)
            printf(" %6.2f", cb / ca);
        printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}

// True for a call's result 0 (CKR_OK); else the benchmark stops with the
// call's name and result.
inline bool Check(benchmark::State& st, unsigned long rv, const char* what)
{
    if (rv == 0)
        return true;
    std::string m = std::string(what) + " failed: " + std::to_string(rv);
    st.SkipWithError(m.c_str());
    return false;
}

// An OpenSSL SM2 key from d (32 bytes) and the public point 04 || X || Y.
inline EVP_PKEY* OpensslSm2Key(const unsigned char d[32], const unsigned char pub[65])
{
    EVP_PKEY* pkey = nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(d, 32, nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, 65);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_fromdata_init(pc);
    EVP_PKEY_fromdata(pc, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(pc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(bn);
    return pkey;
}

// OpenSSL's SM2 encryption and decryption of one message with key, for the
// peer side of the SM2 rows: the ciphertext made once, then either
// operation repeated.
inline std::vector<unsigned char> OpensslSm2Encrypt(EVP_PKEY* key, const unsigned char* msg,
                                                    size_t len)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_encrypt(c, nullptr, &n, msg, len);
    std::vector<unsigned char> out(n);
    EVP_PKEY_encrypt(c, out.data(), &n, msg, len);
    out.resize(n);
    EVP_PKEY_CTX_free(c);
    return out;
}

inline void OpensslSm2EncryptLoop(benchmark::State& st, EVP_PKEY* key, const unsigned char* msg,
                                  size_t len)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_encrypt_init(c);
    std::vector<unsigned char> out(len + 200);
    for (auto _ : st)
    {
        size_t n = out.size();
        if (EVP_PKEY_encrypt(c, out.data(), &n, msg, len) != 1)
            st.SkipWithError("EVP_PKEY_encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(c);
}

inline void OpensslSm2DecryptLoop(benchmark::State& st, EVP_PKEY* key,
                                  const std::vector<unsigned char>& ct)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_decrypt_init(c);
    std::vector<unsigned char> out(ct.size());
    for (auto _ : st)
    {
        size_t n = out.size();
        if (EVP_PKEY_decrypt(c, out.data(), &n, ct.data(), ct.size()) != 1)
            st.SkipWithError("EVP_PKEY_decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(c);
}
}  // namespace benchsupport

#endif
