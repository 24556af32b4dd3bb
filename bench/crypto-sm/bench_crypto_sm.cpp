// SM3, SM4-ECB, SM4-CBC and SM2 sign, verify, encrypt and decrypt of
// crypto-sm beside OpenSSL 3 in the same process. Each pair is printed at the end as a ratio of
// throughputs: this code / OpenSSL (above 1: this code is faster).
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "BenchSupport.h"

#include "sm2.h"
#include "sm3.h"
#include "sm4.h"

namespace
{
// Casting n to int, the length type RAND_bytes takes, loses nothing here: the largest size
// registered in main is 8192.
std::vector<unsigned char> buffer(size_t n)
{
    std::vector<unsigned char> b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// ---- SM3 ----
void Sm3Ours(benchmark::State& st)
{
    // st.range(0) is the Arg set in main. The input is made before the loop, so generating it is
    // not timed.
    auto in = buffer(static_cast<size_t>(st.range(0)));
    unsigned char out[32];
    for (auto _ : st)
    {
        sm3(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
    }
    // This feeds the bytes-per-second figure in the benchmark's own output; the closing ratios are
    // worked out from times instead.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void Sm3Openssl(benchmark::State& st)
{
    auto in = buffer(static_cast<size_t>(st.range(0)));
    unsigned char out[32];
    unsigned int len = 0;
    // Fetching the digest once keeps OpenSSL's provider lookup out of the timed loop.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    for (auto _ : st)
    {
        // EVP_DigestFinal_ex ends a digest, so the context has to be initialised again for each
        // one. The timing covers init, update and final together, matching the one-shot sm3() call
        // on the other side.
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
        // One call handles one 16-byte block, so 8192 bytes take 512 calls. The size must be a
        // multiple of 16, or the last call would run past both buffers.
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
    // SM4 decrypts with the round keys in reverse order, so the schedule must match the mode
    // passed to sm4_crypt_cbc below. It is built once, outside the timing, as on the OpenSSL side.
    mode == SM4_ENCRYPT ? sm4_setkey_enc(&ctx, kKey) : sm4_setkey_dec(&ctx, kKey);
    for (auto _ : st)
    {
        // When mode is decrypt, the random input serves as ciphertext: without padding, any whole
        // number of blocks decrypts to something, and the result is not checked.
        sm4_crypt_cbc(&ctx, mode, in.size(), iv, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    sm4_free(&ctx);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// Serves ECB and both directions of CBC: name picks the cipher, and enc is 1 to encrypt or 0 to
// decrypt. ECB takes no notice of iv.
void Sm4Openssl(benchmark::State& st, const char* name, int enc)
{
    auto in = buffer(static_cast<size_t>(st.range(0)));
    // EVP_CipherUpdate may write up to one block more than its input, hence the 16 spare bytes.
    std::vector<unsigned char> out(in.size() + 16);
    unsigned char iv[16] = {0};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher, nullptr, kKey, iv, enc);
    // With padding off, an update over whole blocks gives all its output at once and no final call
    // is needed. With padding on, decryption would hold back the last block.
    EVP_CIPHER_CTX_set_padding(c, 0);
    int len = 0;
    for (auto _ : st)
    {
        // The context is not set up again between iterations, so CBC chaining carries on from the
        // previous pass and only bulk work is timed.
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
    // Stands in for a finished digest: both sides sign these 32 bytes as they are, so no SM3
    // hashing enters the signing times.
    unsigned char e[32];
    // The same kind of signature in two encodings: r and s as raw 32-byte numbers for sm2_verify,
    // der for EVP_PKEY_verify.
    unsigned char r[32], s[32];
    std::vector<unsigned char> der;
    // A 32-byte message (a session key), encrypted once by each side.
    unsigned char msg[32];
    // Each side decrypts its own ciphertext, so the two layouts need not agree.
    std::vector<unsigned char> ours, theirs;
    // The DRBG keeps a pointer to this entropy context for reseeding, so entropy must outlive
    // drbg.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;

    // The order matters: the DRBG is seeded before key generation draws from it, and the key pair
    // must exist before it is exported to OpenSSL and before either side signs or encrypts.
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
        // The number is written big-endian and padded with leading zeros to 32 bytes, the form
        // OpensslSm2Key reads back.
        mbedtls_mpi_write_binary(&ctx.d, d, sizeof(d));
        pkey = benchsupport::OpensslSm2Key(d, pub);

        sm2_sign(&ctx, e, sizeof(e), r, s, mbedtls_ctr_drbg_random, &drbg);
        EVP_PKEY_CTX* sc = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        // Room for the longest DER signature: two INTEGERs of at most 2 + 33 bytes inside a 2-byte
        // SEQUENCE header make 72.
        size_t len = 80;
        der.resize(len);
        EVP_PKEY_sign_init(sc);
        EVP_PKEY_sign(sc, der.data(), &len, e, sizeof(e));
        // Cut to the length actually written, because the verify benchmark passes der.size() as
        // the signature's length.
        der.resize(len);
        EVP_PKEY_CTX_free(sc);

        RAND_bytes(msg, sizeof(msg));
        // The vector is not resized after encryption, and Sm2DecryptOurs passes its full size. The
        // ciphertext must therefore be exactly the message plus SM2_CIPHERTEXT_OVERHEAD.
        ours.resize(sizeof(msg) + SM2_CIPHERTEXT_OVERHEAD);
        len = ours.size();
        sm2_encrypt(&ctx, msg, sizeof(msg), ours.data(), &len, mbedtls_ctr_drbg_random, &drbg);
        theirs = benchsupport::OpensslSm2Encrypt(pkey, msg, sizeof(msg));
    }
    ~Sm2Fixture()
    {
        EVP_PKEY_free(pkey);
        sm2_free(&ctx);
        // Freed before the entropy context it points to.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Built on first use and kept until the process exits. The benchmarks call it before their loops,
// so key generation is not timed, and repeated runs share one key, digest and DRBG.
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
        // The DRBG was seeded in the fixture, so this measures signing plus drawing random bytes,
        // without the cost of seeding. A failure marks the run as an error, which RatioReporter
        // leaves out of the ratios.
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
        // len goes in as the buffer's capacity and comes back as the DER length, which varies.
        // Without the reset, a 70-byte signature would leave the next call with a stated capacity
        // of 70.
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
        // OpenSSL's time includes parsing the DER signature, whereas sm2_verify gets r and s ready
        // split.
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
        // Reset on each pass, since the call takes the capacity through len and may change it.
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
    benchsupport::OpensslSm2EncryptLoop(st, f.pkey, f.msg, sizeof(f.msg));
}

void Sm2DecryptOurs(benchmark::State& st)
{
    Sm2Fixture& f = sm2Fixture();
    // Exactly the plaintext's size, so a longer result would not fit.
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
    benchsupport::OpensslSm2DecryptLoop(st, sm2Fixture().pkey, sm2Fixture().theirs);
}
}  // namespace

int main(int argc, char** argv)
{
    std::vector<benchsupport::Pair> pairs;
    // The names must equal the reported run names exactly; RunAndPrintRatios silently skips a pair
    // when it has no time for either name.
    auto add = [&](const char* label, std::string ours, std::string theirs) {
        pairs.push_back({label, ours, theirs});
    };

    // SM3 works on 64-byte blocks and its padding adds one more here, so these sizes cost 2, 17
    // and 129 compressions. The smallest shows per-call overhead most.
    for (int64_t n : {64, 1024, 8192})
    {
        benchmark::RegisterBenchmark("SM3/ours", Sm3Ours)->Arg(n);
        benchmark::RegisterBenchmark("SM3/openssl", Sm3Openssl)->Arg(n);
    }
    // Google Benchmark appends the argument to the registered name, so "SM3/ours" with Arg(64) is
    // reported as "SM3/ours/64". The SM2 benchmarks take no argument and keep their plain names.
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
    // Set against the same OpenSSL signing run as the row above, so the gap between the two rows
    // is the cost of setting up a random source in each call.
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

    // Registration must be finished by now, as this call runs the benchmarks. The ratio is
    // OpenSSL's time over ours: 30 us against 20 us prints 1.50. cpuToo is left false, so the
    // table shows wall time alone.
    return benchsupport::RunAndPrintRatios(
        argc, argv, pairs,
        std::string("ratio = throughput of this code / throughput of OpenSSL ") +
            OpenSSL_version(OPENSSL_VERSION));
}
