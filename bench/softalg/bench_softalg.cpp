// SM4 and AES through TQCreateCipher, SM3 and SHA-256 through
// TQCreateMessageDigest, each beside OpenSSL's EVP on the same data in the
// same run. Prints the throughput ratio of every pair (this code / OpenSSL).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "TQAlgIds.h"
#include "TQSoftAlgApi.h"

namespace
{
std::vector<unsigned char> Data(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

const unsigned char kKey[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kIv[16] = {0xa5};

void OursCipher(benchmark::State& st, unsigned long alg, unsigned long mode)
{
    size_t n = static_cast<size_t>(st.range(0));
    std::vector<unsigned char> in = Data(n), out(n);
    CCipher* c = TQCreateCipher(alg);
    if (!c || c->Init(mode, kKey, 16, kIv, 16, 1, 0) != 0)
    {
        st.SkipWithError("init");
        return;
    }
    for (auto _ : st)
    {
        unsigned long len = out.size();
        if (c->CipherUpdate(in.data(), n, out.data(), &len) != 0)
            st.SkipWithError("cipher");
        benchmark::DoNotOptimize(out.data());
    }
    TQDestroyCipher(c);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void EvpCipher(benchmark::State& st, const char* name)
{
    size_t n = static_cast<size_t>(st.range(0));
    std::vector<unsigned char> in = Data(n), out(n + 32);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || EVP_EncryptInit_ex2(ctx, cipher, kKey, kIv, nullptr) != 1)
    {
        st.SkipWithError("init");
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : st)
    {
        int len = 0;
        if (EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n)) != 1)
            st.SkipWithError("cipher");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void OursDigest(benchmark::State& st, unsigned long hashId)
{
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
        if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, in.data(), n) != 1 ||
            EVP_DigestFinal_ex(ctx, out.data(), &len) != 1)
            st.SkipWithError("digest");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// Collects bytes per second by pair name and side.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
        {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            std::string name = r.benchmark_name();
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end())
                continue;
            // Names are "<pair>/<side>/<size>".
            size_t a = name.find('/'), b = name.find('/', a + 1);
            std::string pair = name.substr(0, a) + name.substr(b);
            m_rates[pair][name.substr(a + 1, b - a - 1)] = it->second.value;
        }
    }
    void PrintRatios() const
    {
        std::printf("\nthroughput ratio (this code / OpenSSL EVP)\n");
        for (const auto& p : m_rates)
        {
            auto ours = p.second.find("TQSoftAlg"), theirs = p.second.find("OpenSSL");
            if (ours != p.second.end() && theirs != p.second.end() && theirs->second > 0)
                std::printf("  %-22s %6.2f\n", p.first.c_str(), ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_rates;
};
}  // namespace

int main(int argc, char** argv)
{
    struct CipherPair
    {
        const char* name;
        unsigned long alg;
        unsigned long mode;
        const char* evp;
    };
    const CipherPair ciphers[] = {
        {"SM4-ECB", TQ_ALG_SMS4, 2, "SM4-ECB"},
        {"SM4-CBC", TQ_ALG_SMS4, 1, "SM4-CBC"},
        {"AES128-ECB", TQ_ALG_AES, 2, "AES-128-ECB"},
        {"AES128-CBC", TQ_ALG_AES, 1, "AES-128-CBC"},
    };
    for (const CipherPair& c : ciphers)
    {
        benchmark::RegisterBenchmark((std::string(c.name) + "/TQSoftAlg").c_str(), OursCipher,
                                     c.alg, c.mode)
            ->Arg(64)
            ->Arg(16384);
        benchmark::RegisterBenchmark((std::string(c.name) + "/OpenSSL").c_str(), EvpCipher, c.evp)
            ->Arg(64)
            ->Arg(16384);
    }
    struct DigestPair
    {
        const char* name;
        unsigned long id;
        const char* evp;
    };
    const DigestPair digests[] = {{"SM3", TQ_ALG_SM3, "SM3"}, {"SHA256", TQ_ALG_SHA256, "SHA256"}};
    for (const DigestPair& d : digests)
    {
        benchmark::RegisterBenchmark((std::string(d.name) + "/TQSoftAlg").c_str(), OursDigest, d.id)
            ->Arg(64)
            ->Arg(16384);
        benchmark::RegisterBenchmark((std::string(d.name) + "/OpenSSL").c_str(), EvpDigest, d.evp)
            ->Arg(64)
            ->Arg(16384);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
