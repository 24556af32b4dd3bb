// The provider's DES routines (TriDesCBC, TriDesECB, DesECB, DesCBC) beside
// OpenSSL's EVP on the same data in the same run, single DES from OpenSSL's
// legacy provider. Each of our calls makes its subkeys, as the provider's
// calls do; OpenSSL's context is set up once. Prints the throughput ratio of
// every pair (this code / OpenSSL).
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "BenchSupport.h"
#include "des/TriDes.h"

namespace
{
// The bytes come from i * 131 + 7 cut to eight bits, so they start 7, 138, 13 (269 - 256). As 131
// is odd, the pattern repeats only after 256 bytes. Both sides call this with the same n and so
// read identical input.
std::vector<unsigned char> Data(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

// Triple DES takes all 24 bytes as three different 8-byte keys; OpenSSL's single DES reads only
// the first eight.
const unsigned char kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                                0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
const unsigned char kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};

enum Routine
{
    kTriDesCbc,
    kTriDesEcb,
    kDesEcb,
    kDesCbc
};

void Ours(benchmark::State& st, Routine r, int mode)
{
    size_t n = static_cast<size_t>(st.range(0));
    std::vector<unsigned char> in = Data(n), out(n);
    // The CBC calls get this writable copy, since kIv is const. It is filled once before the loop
    // and not reset between iterations.
    unsigned char iv[8];
    memcpy(iv, kIv, 8);
    for (auto _ : st)
    {
        switch (r)
        {
            case kTriDesCbc:
                TriDesCBC(mode, kKey, n, in.data(), out.data(), iv);
                break;
            case kTriDesEcb:
                TriDesECB(mode, kKey, n, in.data(), out.data());
                break;
            case kDesEcb:
                DesECB(mode, kKey, n, in.data(), out.data());
                break;
            case kDesCbc:
                DesCBC(mode, kKey, n, in.data(), out.data(), iv);
                break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void Evp(benchmark::State& st, const char* name, int encrypt)
{
    size_t n = static_cast<size_t>(st.range(0));
    // EVP_CipherUpdate may write up to one block more than its input, so the output has room
    // beyond n.
    std::vector<unsigned char> in = Data(n), out(n + 16);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The fetch succeeds only while a provider that offers the named cipher is loaded, which main
    // sees to. The ECB ciphers ignore the IV.
    if (!cipher || EVP_CipherInit_ex2(ctx, cipher, kKey, kIv, encrypt, nullptr) != 1)
    {
        st.SkipWithError("init");
        return;
    }
    // With padding on, a decrypting update would hold back the last block. With it off, each
    // update handles all n bytes, provided n is a multiple of 8, and no final call is needed.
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
}  // namespace

int main(int argc, char** argv)
{
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so
    // triple DES needs this load beside the legacy one.
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    struct Row
    {
        const char* name;
        Routine routine;
        const char* evp;
    };
    const Row rows[] = {
        {"TriDesCBC", kTriDesCbc, "DES-EDE3-CBC"},
        {"TriDesECB", kTriDesEcb, "DES-EDE3-ECB"},
        {"DesECB", kDesEcb, "DES-ECB"},
        {"DesCBC", kDesCbc, "DES-CBC"},
    };
    // 65536 bytes are 8192 whole DES blocks.
    const int size = 64 * 1024;
    std::vector<benchsupport::Pair> pairs;
    for (const Row& r : rows)
        for (int encrypt : {1, 0})
        {
            std::string name = std::string(r.name) + (encrypt ? "-encrypt" : "-decrypt");
            benchmark::RegisterBenchmark((name + "/TQPKCS11").c_str(), Ours, r.routine,
                                         encrypt ? DES_ENCRYPT : DES_DECRYPT)
                ->Arg(size);
            benchmark::RegisterBenchmark((name + "/OpenSSL").c_str(), Evp, r.evp, encrypt)
                ->Arg(size);
            // Arg appends its value to the registered name, so the lookup names must end in it
            // too, as in "TriDesCBC-encrypt/TQPKCS11/65536".
            pairs.push_back({name + " 64 KiB", name + "/TQPKCS11/" + std::to_string(size),
                             name + "/OpenSSL/" + std::to_string(size)});
        }
    int rc =
        benchsupport::RunAndPrintRatios(argc, argv, pairs,
                                        std::string("throughput ratio (this code / OpenSSL EVP, ") +
                                            OpenSSL_version(OPENSSL_VERSION) + ")");
    // Evp fetches its ciphers while the benchmarks run, so the providers are unloaded only
    // afterwards.
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(standard);
    return rc;
}
