// Key pairs, signatures, decryption, Z, random and key-pair deletion through
// the kernel's exports over the real chain (ChainSupport.h), with the kernel
// bound in forked workers. Every signature and ciphertext is checked by
// OpenSSL with the public key read back through the kernel; what the key
// holds is read through its own control channel.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "ChainSupport.h"
#include "KernelReference.h"
#include "KeyPairReference.h"
#include "TQAlgIds.h"
#include "tq_paths.h"

namespace
{
using ktest::hexCode;
using ktest::words;
using pkref::Bytes;

const std::string kUser = "907352";

// Handles stay in this process and the test names them by position, so an index from one worker
// means nothing in another. Entries are not removed, which keeps earlier indexes valid after a key
// is closed.
std::vector<void*> g_keys;
std::vector<void*> g_containers;

// Turns a command word back into a handle. An index past the end gives nullptr, but a word that is
// not a number, such as the "-" of a failed answer, makes stoul throw, so tests check the return
// code before passing an index on.
void* at(std::vector<void*>& v, const std::string& w)
{
    size_t i = static_cast<size_t>(std::stoul(w));
    return i < v.size() ? v[i] : nullptr;
}

std::string keep(std::vector<void*>& v, void* h)
{
    v.push_back(h);
    return std::to_string(v.size() - 1);
}

std::string hexOf(const unsigned char* p, unsigned long n)
{
    return kref::hex(kref::Bytes(p, p + n));
}

// Base 0 accepts both decimal and 0x-prefixed words. The deletion test relies on this to pass
// 0xFFFFFFFF and 0x100000001.
unsigned long num(const std::string& w)
{
    return std::stoul(w, nullptr, 0);
}

// Shared by gen, genmany and timedgen. The answer is "rc index" on success and "rc -" otherwise,
// and the index is a position in g_keys, not the pair's index on the card.
std::string genKey(void* h, unsigned long alg, unsigned long bits, unsigned long usage)
{
    void* k = nullptr;
    unsigned long rc = TQToken_GenAsymKey(h, alg, bits, usage, 1, &k);
    return hexCode(rc) + " " + (rc == 0 ? keep(g_keys, k) : "-");
}

// Reads attribute 5 as an 8-byte integer, which is the pair's index on the card. A failed read
// gives "?", so it cannot be mistaken for an index.
std::string keyIndex(void* k)
{
    unsigned char v[8] = {0};
    unsigned long n = sizeof v;
    if (TQToken_GetKeyAttr(k, nullptr, 5, v, &n) != 0)
        return "?";
    int64_t i;
    memcpy(&i, v, 8);
    return std::to_string(i);
}

// Runs one text command inside a worker and returns its answer as text. Commands shared by the
// chain tests are handled first by chainCommand, which then fills out itself; the rest are told
// apart here by their first word. Handles never cross the process boundary, only their list
// positions do.
std::string work(const std::string& line)
{
    ktest::ChainCommand cmd;
    std::string out;
    if (ktest::chainCommand(line, &cmd, &out))
        return out;
    const std::vector<std::string>& w = cmd.w;
    const std::string& c = w[0];
    void* h = cmd.h;
    // The second word is a device handle for some commands and a key index for others. It is
    // looked up as a key either way, so k has meaning only in the branches that take a key.
    void* k = w.size() > 1 ? at(g_keys, w[1]) : nullptr;
    if (c == "verify")
        return hexCode(TQToken_VerifyPin(h, 1, w[2].c_str(), w[2].size()));
    if (c == "gen")
        return genKey(h, num(w[2]), num(w[3]), num(w[4]));
    // Answers with card indexes joined by commas, for example "1,3,4". A failed generation adds
    // "rc" and its code instead, so the list keeps one entry per attempt.
    if (c == "genmany")
    {
        std::string list;
        for (int i = 0; i < std::stoi(w[4]); ++i)
        {
            std::vector<std::string> a = words(genKey(h, num(w[2]), num(w[3]), 2));
            list += (list.empty() ? "" : ",") +
                    (a[0] == "0" ? keyIndex(at(g_keys, a[1])) : "rc" + a[0]);
        }
        return list;
    }
    if (c == "import")
    {
        kref::Bytes blob = kref::unhex(w[4]);
        void* nk = nullptr;
        unsigned long rc =
            TQToken_ImportKey(h, nullptr, 0, num(w[2]), num(w[3]), blob.data(), blob.size(), &nk);
        return hexCode(rc) + " " + (rc == 0 ? keep(g_keys, nk) : "-");
    }
    // The new key is reported by its handle and not by the return code. A key object made
    // alongside an error would therefore show as an index instead of "-".
    if (c == "importw")  // importw H ALG USAGE WRAPKEY BLOB
    {
        kref::Bytes blob = kref::unhex(w[5]);
        void* nk = nullptr;
        unsigned long rc = TQToken_ImportKey(h, at(g_keys, w[4]), 0, num(w[2]), num(w[3]),
                                             blob.data(), blob.size(), &nk);
        return hexCode(rc) + " " + (nk != nullptr ? keep(g_keys, nk) : "-");
    }
    if (c == "byname")  // a handle of its own on the key of handle H
    {
        void* nh = nullptr;
        unsigned long rc = TQToken_OpenDeviceByName(ktest::chainNameOf(h).c_str(), &nh);
        // Appended to the same list that chainCommand resolves H from, so later commands can use
        // the returned index like any other device handle, including for closing it.
        ktest::chainHandles().push_back(nh);
        return hexCode(rc) + " " + std::to_string(ktest::chainHandles().size() - 1);
    }
    // The time is the third word after "rc index", measured in the worker, so it leaves out the
    // delay of passing the command and answer between processes.
    if (c == "timedgen")  // timedgen H ALG BITS: the answer and the milliseconds it took
    {
        const long long start = tqtest::NowMs();
        std::string a = genKey(h, num(w[2]), num(w[3]), 2);
        return a + " " + std::to_string(tqtest::NowMs() - start);
    }
    if (c == "attr")
    {
        // The public key blobs read by these tests are 520 bytes for RSA and 136 for SM2, so both
        // fit. n carries the capacity in and the length out.
        unsigned char v[600];
        unsigned long n = sizeof v;
        unsigned long rc = TQToken_GetKeyAttr(k, nullptr, num(w[2]), v, &n);
        return hexCode(rc) + " " + (rc == 0 ? hexOf(v, n) : "-");
    }
    if (c == "index")
        return keyIndex(k);
    if (c == "sign")
    {
        kref::Bytes hash = kref::unhex(w[4]);
        // 256 bytes hold an RSA-2048 signature, the longest one asked for here; n then gives the
        // real length, such as 128 for RSA-1024.
        unsigned char sig[256];
        unsigned long n = sizeof sig;
        unsigned long rc =
            TQToken_SignHash(k, num(w[2]), num(w[3]), hash.data(), hash.size(), sig, &n);
        return hexCode(rc) + " " + (rc == 0 ? hexOf(sig, n) : "-");
    }
    if (c == "verifyhash")
    {
        kref::Bytes hash = kref::unhex(w[4]), sig = kref::unhex(w[5]);
        return hexCode(TQToken_VerifyHash(k, num(w[2]), num(w[3]), hash.data(), hash.size(),
                                          sig.data(), sig.size()));
    }
    if (c == "dec" || c == "enc")
    {
        kref::Bytes in = kref::unhex(w[2]);
        unsigned char o[512];
        unsigned long n = sizeof o;
        unsigned long rc = c == "dec" ? TQToken_Decrypt(k, 1, in.data(), in.size(), o, &n)
                                      : TQToken_Encrypt(k, 1, in.data(), in.size(), o, &n);
        return hexCode(rc) + " " + (rc == 0 ? hexOf(o, n) : "-");
    }
    if (c == "z")
    {
        unsigned char z[32];
        unsigned long n = sizeof z;
        unsigned long rc = TQToken_GetSM3DigestZA(k, z, &n);
        return hexCode(rc) + " " + (rc == 0 ? hexOf(z, n) : "-");
    }
    if (c == "session")
    {
        // "-" stands for no seed and is passed on as a null pointer with length 0. The tests use
        // it to get a random session key.
        kref::Bytes seed = w[4] == "-" ? kref::Bytes() : kref::unhex(w[4]);
        void* nk = nullptr;
        unsigned long rc = TQToken_GenSessionKey(
            h, num(w[2]), num(w[3]), seed.empty() ? nullptr : seed.data(), seed.size(), 0, &nk);
        return hexCode(rc) + " " + (rc == 0 ? keep(g_keys, nk) : "-");
    }
    // On success the answer has three words: the return code, the key index and the public key's X
    // || Y in hex. Callers split on all spaces, or cut the index off at the next one.
    if (c == "temp")
    {
        void* nk = nullptr;
        unsigned char pub[64];
        unsigned long n = sizeof pub;
        unsigned long rc = TQToken_GenTempKey(h, &nk, pub, &n);
        return hexCode(rc) + " " + (rc == 0 ? keep(g_keys, nk) + " " + hexOf(pub, n) : "-");
    }
    if (c == "dup")
    {
        void* nk = nullptr;
        unsigned long rc = TQToken_DuplicateObject(k, 3, &nk);
        return hexCode(rc) + " " + (rc == 0 ? keep(g_keys, nk) : "-");
    }
    if (c == "checkpair")
        return hexCode(TQToken_VerifyKeyPair(k));
    if (c == "closekey")
        return hexCode(TQToken_CloseKey(k));
    if (c == "birth")
    {
        kref::Bytes v = kref::unhex(w[3]);
        unsigned char sig[80];
        unsigned long n = sizeof sig;
        unsigned long rc = TQToken_BirthIDSignHash(h, num(w[2]), v.data(), v.size(), sig, &n);
        return hexCode(rc) + " " + (rc == 0 ? hexOf(sig, n) : "-");
    }
    if (c == "rand")
    {
        unsigned long len = num(w[2]);
        // The buffer is sized from the command itself, so the length asked for and the room
        // available are the same number.
        std::vector<unsigned char> r(len);
        unsigned long rc = TQToken_GenRandom(h, len, num(w[3]), r.data());
        return hexCode(rc) + " " + (rc == 0 ? hexOf(r.data(), len) : "-");
    }
    if (c == "delpair")
        return hexCode(TQToken_DeleteKeyPair(h, num(w[2]), num(w[3])));
    if (c == "create")
    {
        void* hc = nullptr;
        unsigned long rc = TQToken_CreateContainer(h, w[2].c_str(), num(w[3]), &hc);
        return hexCode(rc) + " " + (hc ? keep(g_containers, hc) : "-");
    }
    // From here on the second word is a container index. The key commands above have already
    // returned, so the same word is now looked up in the other list.
    void* hc = w.size() > 1 ? at(g_containers, w[1]) : nullptr;
    if (c == "bind")
    {
        // The attribute's value is the key handle itself, carried as the 8 bytes of the pointer.
        // This works only because the handle was made in this same process.
        int64_t value = reinterpret_cast<intptr_t>(at(g_keys, w[3]));
        unsigned char v[8];
        memcpy(v, &value, 8);
        return hexCode(TQToken_SetContainerAttr(hc, num(w[2]), v, 8));
    }
    // The reverse of bind: the 8 bytes read back are a key handle, which is stored under a new
    // index. Tests then use the key through the container instead of through the handle that
    // generated it.
    if (c == "ckey")
    {
        unsigned char v[8];
        unsigned long n = sizeof v;
        unsigned long rc = TQToken_GetContainerAttr(hc, num(w[2]), v, &n);
        int64_t value = 0;
        memcpy(&value, v, 8);
        return hexCode(rc) + " " +
               (rc == 0 ? keep(g_keys, reinterpret_cast<void*>(static_cast<intptr_t>(value)))
                        : "-");
    }
    return "unknown " + c;
}

// "rc rest" of an answer.
std::pair<std::string, std::string> split(const std::string& answer)
{
    // Cuts at the first space only, so "0 5 ab12" becomes "0" and "5 ab12". An answer without a
    // space gives an empty second part.
    size_t sp = answer.find(' ');
    if (sp == std::string::npos)
        return {answer, ""};
    return {answer.substr(0, sp), answer.substr(sp + 1)};
}

// The blob is an 8-byte bit length, a 256-byte modulus field and a 256-byte exponent field, 520
// bytes in all. Any other size gives nullptr, which the caller's assertion reports.
pkref::Pkey rsaPublic(const std::string& blobHex)
{
    Bytes b = kref::unhex(blobHex);
    if (b.size() != 520)
        return nullptr;
    uint64_t bits = 0;
    memcpy(&bits, b.data(), 8);
    // Numbers are right-aligned in their fields. For 1024 bits k is 128, so the modulus is taken
    // from offsets 136 to 263; the exponent is taken from the last 4 bytes of its field.
    size_t k = bits / 8;
    return pkref::RsaPublic(Bytes(b.begin() + 8 + 256 - k, b.begin() + 8 + 256),
                            Bytes(b.begin() + 8 + 512 - 4, b.begin() + 8 + 512));
}

// Returns the 64-byte X || Y. Each coordinate fills the last 32 bytes of a 64-byte field after the
// 8-byte length, so X is at offset 40 and Y at 104. A wrong blob size gives an empty result, which
// sm2Public turns into nullptr.
Bytes sm2XY(const std::string& blobHex)
{
    Bytes b = kref::unhex(blobHex);
    if (b.size() != 136)
        return {};
    Bytes xy(b.begin() + 8 + 32, b.begin() + 8 + 64);
    xy.insert(xy.end(), b.begin() + 8 + 96, b.end());
    return xy;
}

pkref::Pkey sm2Public(const Bytes& xy)
{
    if (xy.size() != 64)
        return nullptr;
    return pkref::Sm2Public(Bytes(xy.begin(), xy.begin() + 32), Bytes(xy.begin() + 32, xy.end()));
}

// openssl pkeyutl -verify over files, for one signature per algorithm.
bool cliVerify(EVP_PKEY* pub, const Bytes& digest, const Bytes& sig, const char* md)
{
    // The three file names are fixed and overwritten at each call, so two processes must not run
    // this at once under the same test root.
    const std::string dir = std::string(TQ_TEST_ROOT) + "/tmp";
    mkdir(dir.c_str(), 0755);
    const std::string pem = dir + "/pub.pem", in = dir + "/digest.bin", s = dir + "/sig.bin";
    FILE* f = fopen(pem.c_str(), "w");
    if (f == nullptr || PEM_write_PUBKEY(f, pub) != 1)
        return false;
    // Closing flushes the PEM to disk before the openssl process opens it. The two streams below
    // are temporaries and close at the end of their own statements for the same effect.
    fclose(f);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(digest.data()),
               static_cast<std::streamsize>(digest.size()));
    std::ofstream(s, std::ios::binary)
        .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
    // With md set, openssl is told which digest the input is. With nullptr the option is left out,
    // as for SM2, where the input is the finished e value. The result is the command's exit status
    // alone, since its output is discarded.
    std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + pem + " -in " + in + " -sigfile " +
                      s + (md ? std::string(" -pkeyopt digest:") + md : "") + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Builds the private key blob: 8 bytes of bit length, three 256-byte fields for n, e and d, and
// five 128-byte fields for the CRT values, 8 + 768 + 640 = 1416 bytes.
std::string rsaPrivateBlobHex(EVP_PKEY* key, int bits)
{
    pkref::RsaParts p = pkref::PartsOf(key);
    Bytes b(1416, 0);
    uint64_t bits64 = static_cast<uint64_t>(bits);
    memcpy(b.data(), &bits64, 8);
    size_t k = bits / 8, h = k / 2;
    // Right-aligns a value and leaves zeros in front. A 128-byte n in the 256-byte field at 8
    // starts at 8 + 256 - 128 = 136. The value must not be longer than width, or it would start
    // before its field.
    auto put = [&](size_t field, size_t width, const Bytes& v)
    { std::copy(v.begin(), v.end(), b.begin() + field + width - v.size()); };
    put(8, 256, p.n);
    put(8 + 256, 256, p.e);
    put(8 + 512, 256, p.d);
    put(8 + 768, 128, p.p);
    put(8 + 896, 128, p.q);
    put(8 + 1024, 128, p.dp);
    put(8 + 1152, 128, p.dq);
    put(8 + 1280, 128, p.qinv);
    (void)h;
    return kref::hex(b);
}

// The 200 bytes are an 8-byte length and three 64-byte fields for X, Y and d. The values go to
// offsets 40, 104 and 168, the second half of each field, so they must already be padded to 32
// bytes.
std::string sm2PairBlobHex(EVP_PKEY* key)
{
    pkref::Sm2Parts p = pkref::PartsOfSm2(key);
    Bytes b(200, 0);
    uint64_t bits = 256;
    memcpy(b.data(), &bits, 8);
    std::copy(p.x.begin(), p.x.end(), b.begin() + 8 + 32);
    std::copy(p.y.begin(), p.y.end(), b.begin() + 8 + 64 + 32);
    std::copy(p.d.begin(), p.d.end(), b.begin() + 8 + 128 + 32);
    return kref::hex(b);
}

// Adds to the chain fixture the setup these tests share, a worker that runs the daemon and holds
// an open device, and a way to look at container file 0003 without going through the kernel.
class KeyChain : public ktest::ChainFixture
{
protected:
    // The daemon worker with a key open; the key's handle index in *handle.
    ktest::ChainKey& KeyWithDaemon(const std::string& unit, std::string* handle)
    {
        ktest::ChainKey& key = AddKey(unit, {"--settings", TQ_PATH_CONFIG_FILE});
        // The worker is bound before the daemon is started in it, and the daemon runs before the
        // key is enumerated and opened. m_daemon is kept so that tests can go on sending commands
        // to this worker.
        m_daemon = &Bind(1, work);
        StartDaemon(*m_daemon, 1);
        std::map<int, std::string> bySlot = Enum(*m_daemon, 1);
        *handle = bySlot.empty() ? std::string("999") : bySlot.begin()->second;
        EXPECT_EQ(m_daemon->Ask("open " + *handle), "0");
        return key;
    }
    // A second process on the same key. It neither adds a key nor starts a daemon, so it is called
    // after KeyWithDaemon. The handle it returns is valid in this worker only.
    ktest::Worker& Host(std::string* handle)
    {
        ktest::Worker& w = Bind(3, work);
        std::map<int, std::string> bySlot = Enum(w, 1);
        *handle = bySlot.empty() ? std::string("999") : bySlot.begin()->second;
        EXPECT_EQ(w.Ask("open " + *handle), "0");
        return w;
    }
    // The container file 0003 as hex.
    static std::string File(ktest::ChainKey& key)
    {
        // The file's hex is the second word of the control answer. Any other shape, such as an
        // error, gives an empty string.
        std::vector<std::string> lines = words(key.control.Control("file 0003"));
        return lines.size() == 2 ? lines[1] : "";
    }
    std::string settings() override
    {
        std::string s = ktest::ChainFixture::settings();
        if (m_defaultWait)
        {
            // No CardWaitTime: the kernel's own bound.
            size_t at = s.find("CardWaitTime = ");
            // Removes the whole line including its newline, so the settings around it stay intact.
            // The entry must be in the base settings, because erase throws when the position was
            // not found.
            s.erase(at, s.find('\n', at) + 1 - at);
        }
        return s;
    }
    // The record of container file 0003 at index i, as hex.
    static std::string Record(ktest::ChainKey& key, size_t i)
    {
        // A record is 280 bytes, or 560 hex digits, so record 1 covers digits 560 to 1119. A file
        // too short to hold the record gives an empty string.
        std::string f = File(key);
        return f.size() >= (i + 1) * 560 ? f.substr(i * 560, 560) : "";
    }
    ktest::Worker* m_daemon = nullptr;
    // Must be set before SetUp runs to have an effect on the settings, so the test that uses it
    // tears the fixture down and sets it up again.
    bool m_defaultWait = false;
};
}  // namespace

// Follows key pairs through their life: refused without the PIN, generated, bound to a container,
// used through it, imported and deleted. The order matters, because the card indexes 1 to 5
// asserted at the end come from the order in which pairs were made.
TEST_F(KeyChain, PairsGeneratedAfterThePinSignAndDecryptForOpenSSL)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("kp01", &h);
    ktest::Worker& d = *m_daemon;
    const std::string rsa = std::to_string(TQ_ALG_RSA), sm2 = std::to_string(TQ_ALG_SM2);

    // Without the user PIN every key-pair operation asks for it.
    pkref::Pkey ref = pkref::RsaGenerate(1024);
    const std::string refBlob = rsaPrivateBlobHex(ref.get(), 1024);
    EXPECT_EQ(d.Ask("gen " + h + " " + rsa + " 1024 2"), "10000415 -");
    EXPECT_EQ(d.Ask("gen " + h + " " + sm2 + " 256 2"), "10000415 -");
    EXPECT_EQ(d.Ask("import " + h + " " + rsa + " 2 " + refBlob), "10000415 -");
    // The refused calls must also have left nothing behind, which the return codes alone would not
    // show.
    EXPECT_EQ(key.control.InfoValue("keypairs"), "");
    ASSERT_EQ(d.Ask("verify " + h + " " + kUser), "0");

    // RSA-1024 and RSA-2048 bound to a container, signing SHA-1 to SHA-512 digests
    // through the container's key object.
    int n = 0;
    for (const char* bits : {"1024", "2048"})
    {
        SCOPED_TRACE(bits);
        auto gen = split(d.Ask("gen " + h + " " + rsa + " " + bits + " 2"));
        ASSERT_EQ(gen.first, "0");
        std::string c = split(d.Ask("create " + h + " rsa" + bits + " 1")).second;
        ASSERT_EQ(d.Ask("bind " + c + " 3 " + gen.second), "0");
        auto ck = split(d.Ask("ckey " + c + " 3"));
        ASSERT_EQ(ck.first, "0");
        // The card numbers pairs from 1 in the order they are made, so the RSA-1024 pair must
        // report 1 and the RSA-2048 pair 2.
        EXPECT_EQ(d.Ask("index " + ck.second), std::to_string(++n));
        auto blob = split(d.Ask("attr " + ck.second + " 2"));
        ASSERT_EQ(blob.first, "0");
        pkref::Pkey pub = rsaPublic(blob.second);
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), std::stoi(bits));
        const char* mds[] = {"SHA1", "SHA256", "SHA384", "SHA512"};
        for (const char* md : mds)
        {
            Bytes hash = pkref::Digest(md, pkref::Random(33));
            auto sig = split(d.Ask("sign " + ck.second + " 0 0 " + kref::hex(hash)));
            ASSERT_EQ(sig.first, "0") << md;
            Bytes s = kref::unhex(sig.second);
            EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), md, hash, s)) << md;
            EXPECT_TRUE(cliVerify(pub.get(), hash, s, md)) << md;
            EXPECT_EQ(
                d.Ask("verifyhash " + ck.second + " 0 0 " + kref::hex(hash) + " " + sig.second),
                "0")
                << md;
            // One flipped bit in the digest must make the same signature fail, which shows that
            // the success just before was a real check. The expected answer is -1 as a 64-bit
            // unsigned value.
            hash[0] ^= 1;
            EXPECT_EQ(
                d.Ask("verifyhash " + ck.second + " 0 0 " + kref::hex(hash) + " " + sig.second),
                "ffffffffffffffff")
                << md;
        }
        // Decryption of OpenSSL's PKCS#1 v1.5 ciphertext.
        Bytes secret = pkref::Random(20);
        EXPECT_EQ(d.Ask("dec " + ck.second + " " + kref::hex(pkref::RsaEncrypt(pub.get(), secret))),
                  "0 " + kref::hex(secret));
        EXPECT_EQ(d.Ask("checkpair " + ck.second), "0");
    }
    // The cut keeps only the first record's digits, and position 0 requires the name to open the
    // record instead of merely appearing in it.
    EXPECT_EQ(File(key).substr(0, 2 * 280).find("7273613130323400"), 0u)
        << "the first record names rsa1024";

    // SM2: e values signed, Z, both ciphertext orders, a wrong C3.
    auto g = split(d.Ask("gen " + h + " " + sm2 + " 256 1"));
    ASSERT_EQ(g.first, "0");
    std::string c = split(d.Ask("create " + h + " sm2 2")).second;
    // The SM2 pair was generated with usage 1 and is bound under id 4, where the RSA pairs had
    // usage 2 and id 3, so both slots of a container get exercised.
    ASSERT_EQ(d.Ask("bind " + c + " 4 " + g.second), "0");
    auto ck = split(d.Ask("ckey " + c + " 4"));
    ASSERT_EQ(ck.first, "0");
    Bytes xy = sm2XY(split(d.Ask("attr " + ck.second + " 2")).second);
    pkref::Pkey pub = sm2Public(xy);
    ASSERT_TRUE(pub);
    Bytes e = pkref::Digest("SM3", pkref::Random(70));
    auto sig = split(d.Ask("sign " + ck.second + " 0 16 " + kref::hex(e)));
    ASSERT_EQ(sig.first, "0");
    EXPECT_TRUE(pkref::Sm2VerifyDigest(pub.get(), e, kref::unhex(sig.second)));
    // The kernel returns r and s as plain bytes, but openssl expects an SM2 signature in DER, so
    // it is converted first.
    EXPECT_TRUE(cliVerify(pub.get(), e, pkref::RsToDer(kref::unhex(sig.second)), nullptr));
    EXPECT_EQ(d.Ask("verifyhash " + ck.second + " 0 16 " + kref::hex(e) + " " + sig.second), "0");
    e[31] ^= 1;
    EXPECT_EQ(d.Ask("verifyhash " + ck.second + " 0 16 " + kref::hex(e) + " " + sig.second),
              "ffffffffffffffff");
    EXPECT_EQ(d.Ask("z " + ck.second),
              "0 " + kref::hex(pkref::Sm2Z(Bytes(xy.begin(), xy.begin() + 32),
                                           Bytes(xy.begin() + 32, xy.end()))));
    Bytes envelope = pkref::Random(96);
    Bytes c1c3c2 = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(pub.get(), envelope));
    EXPECT_EQ(d.Ask("dec " + ck.second + " " + kref::hex(c1c3c2)), "0 " + kref::hex(envelope));
    EXPECT_EQ(d.Ask("dec " + ck.second + " " + kref::hex(pkref::C1C3C2ToC1C2C3(c1c3c2))),
              "0 " + kref::hex(envelope));
    // C1 takes the first 64 bytes, so byte 64 is the first of C3. Read in the other order it would
    // belong to C2 and still break the hash check, so neither reading of the ciphertext can
    // succeed.
    c1c3c2[64] ^= 0x80;
    EXPECT_EQ(d.Ask("dec " + ck.second + " " + kref::hex(c1c3c2)), "ffffffffffffffff -");

    // The birth-ID signature of a 4-byte value by the pair.
    Bytes v = {0x11, 0x22, 0x33, 0x44};
    // This call names the pair by its card index, not by a key handle, so the index is asked for
    // first and placed in the command.
    auto b = split(d.Ask("birth " + h + " " + d.Ask("index " + ck.second) + " " + kref::hex(v)));
    ASSERT_EQ(b.first, "0");
    Bytes rs = kref::unhex(b.second);
    // Two leading bytes and then the 64 bytes of r and s. The check is made on the message, not on
    // a digest, so the signature has to cover Z for the default ID as well as the value.
    ASSERT_EQ(rs.size(), 66u);
    EXPECT_TRUE(
        pkref::Sm2VerifyMessage(pub.get(), "1234567812345678", v, Bytes(rs.begin() + 2, rs.end())));

    // Imports from OpenSSL sign for it; the pair is erased again with mode 1.
    auto imported = split(d.Ask("import " + h + " " + rsa + " 2 " + refBlob));
    ASSERT_EQ(imported.first, "0");
    Bytes hash = pkref::Digest("SHA256", pkref::Random(5));
    auto isig = split(d.Ask("sign " + imported.second + " 0 0 " + kref::hex(hash)));
    ASSERT_EQ(isig.first, "0");
    // Verified with the public half of the OpenSSL key, not with one read back, which proves that
    // the stored private key is the imported one.
    EXPECT_TRUE(pkref::RsaVerifyDigest(ref.get(), "SHA256", hash, kref::unhex(isig.second)));
    pkref::Pkey sm2Ref = pkref::Sm2Generate();
    auto simp = split(d.Ask("import " + h + " " + sm2 + " 1 " + sm2PairBlobHex(sm2Ref.get())));
    ASSERT_EQ(simp.first, "0");
    e = pkref::Digest("SM3", pkref::Random(5));
    auto ssig = split(d.Ask("sign " + simp.second + " 0 16 " + kref::hex(e)));
    ASSERT_EQ(ssig.first, "0");
    EXPECT_TRUE(pkref::Sm2VerifyDigest(sm2Ref.get(), e, kref::unhex(ssig.second)));
    EXPECT_EQ(key.control.InfoValue("keypairs"), "01:rsa1024 02:rsa2048 03:sm2 04:rsa1024 05:sm2");

    // Deletion: mode 2 drops the index from its container (the container goes
    // with its last pair); mode 1 erases the pair; an index no container
    // holds answers 0x10000603.
    EXPECT_EQ(d.Ask("delpair " + h + " 4 1"), "10000603");
    // Mode 1 has to come before mode 2, since it answers 0 only while a container still holds the
    // index. Afterwards the container keeps index 1 although the pair is gone, until mode 2 frees
    // it.
    EXPECT_EQ(d.Ask("delpair " + h + " 1 1"), "0");
    EXPECT_EQ(key.control.InfoValue("keypairs"), "02:rsa2048 03:sm2 04:rsa1024 05:sm2");
    EXPECT_EQ(d.Ask("delpair " + h + " 1 2"), "0");
    EXPECT_EQ(File(key).substr(0, 512), std::string(512, 'F')) << "the container is freed";
    EXPECT_EQ(d.Ask("delpair " + h + " 1 2"), "10000603");
}

// Covers random numbers, session keys and temporary keys first, while the key holds no pairs, so
// that the empty pair list proves the temporary key stayed off it. The two-process generation
// comes last and fills the key.
TEST_F(KeyChain, RandomFromTheKeyAndTwoProcessesGeneratingAtOnce)
{
    std::string h, hp;
    ktest::ChainKey& key = KeyWithDaemon("kp02", &h);
    ktest::Worker& d = *m_daemon;
    ktest::Worker& p = Host(&hp);

    // 37 bytes: two commands for 16 and one for 16 of which 5 are used; 36:
    // the last for 4.
    for (const auto& c : {std::make_pair(37, "101010"), std::make_pair(36, "101004")})
    {
        key.control.Control("log clear");
        auto r = split(d.Ask("rand " + h + " " + std::to_string(c.first) + " 1"));
        ASSERT_EQ(r.first, "0");
        EXPECT_EQ(r.second.size(), 2u * c.first);
        std::string les;
        // Only the random-number commands are kept, and what follows their 8-digit header is the
        // length byte. 37 bytes therefore show as 10 10 10, and 36 as 10 10 04.
        for (const keysim::LogLine& e : key.control.Log())
            if (e.command.rfind("00840000", 0) == 0)
                les += e.command.substr(8);
        EXPECT_EQ(les, c.second) << c.first;
    }
    EXPECT_EQ(d.Ask("rand " + h + " 0 1"), "10000007 -");
    EXPECT_EQ(d.Ask("rand 999 8 1"), "10000007 -");
    EXPECT_EQ(split(d.Ask("rand 999 8 0")).first, "0") << "host random needs no key";

    // A session key from a seed is MD5 then SHA-1 of it and enciphers as
    // OpenSSL does; a temporary key opens what OpenSSL seals to its X || Y.
    Bytes seed = pkref::Random(11);
    auto sk =
        split(d.Ask("session " + h + " " + std::to_string(TQ_ALG_AES) + " 128 " + kref::hex(seed)));
    ASSERT_EQ(sk.first, "0");
    // A 128-bit key needs 16 bytes, which is the whole MD5 digest, so the SHA-1 part does not show
    // in this key.
    Bytes aes = pkref::Digest("MD5", seed);
    EXPECT_EQ(d.Ask("attr " + sk.second + " 2"), "0 " + kref::hex(aes));
    // 21 bytes is not a multiple of the 16-byte block, so the comparison also covers how the last
    // block is padded.
    Bytes plain = pkref::Random(21);
    EXPECT_EQ(d.Ask("enc " + sk.second + " " + kref::hex(plain)),
              "0 " + kref::hex(kref::cipher(true, "AES-128-ECB", aes, {}, plain, true)));
    auto copy = split(d.Ask("dup " + sk.second));
    ASSERT_EQ(copy.first, "0");
    EXPECT_EQ(d.Ask("attr " + copy.second + " 2"), "0 " + kref::hex(aes));
    EXPECT_EQ(d.Ask("session " + h + " " + std::to_string(TQ_ALG_AES) + " 64 -"), "10000007 -");
    auto random = split(d.Ask("session " + h + " " + std::to_string(TQ_ALG_RC4) + " 128 -"));
    ASSERT_EQ(random.first, "0");
    EXPECT_EQ(split(d.Ask("attr " + random.second + " 2")).second.size(), 32u);
    std::vector<std::string> temp = words(d.Ask("temp " + h));
    ASSERT_EQ(temp.size(), 3u);
    ASSERT_EQ(temp[0], "0");
    Bytes xy = kref::unhex(temp[2]);
    pkref::Pkey tempPub = sm2Public(xy);
    ASSERT_TRUE(tempPub);
    Bytes sealed = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(tempPub.get(), plain));
    EXPECT_EQ(d.Ask("dec " + temp[1] + " " + kref::hex(sealed)), "0 " + kref::hex(plain));
    EXPECT_EQ(d.Ask("closekey " + temp[1]), "0");
    EXPECT_EQ(key.control.InfoValue("keypairs"), "") << "no temporary key on the key";

    // Two processes, each generating four pairs at once, never share an index.
    ASSERT_EQ(d.Ask("verify " + h + " " + kUser), "0");
    const std::string rsa = std::to_string(TQ_ALG_RSA);
    // Both commands are sent before either answer is awaited, so the two processes generate at the
    // same time. Waiting for the first answer in between would run them one after the other and
    // test nothing about sharing.
    ASSERT_TRUE(d.Send("genmany " + h + " " + rsa + " 1024 4"));
    ASSERT_TRUE(p.Send("genmany " + hp + " " + rsa + " 1024 4"));
    std::string a = d.Receive(120000), b = p.Receive(120000);
    std::set<std::string> indexes;
    std::stringstream ss(a + "," + b);
    for (std::string x; std::getline(ss, x, ',');)
        indexes.insert(x);
    // The set drops repeats, so an index given out twice leaves fewer than 8 entries, and so do
    // failures that share one code. The list read from the key then confirms that all eight pairs
    // exist.
    EXPECT_EQ(indexes.size(), 8u) << a << " / " << b;
    EXPECT_EQ(indexes.count("0"), 0u);
    EXPECT_EQ(key.control.InfoValue("keypairs"),
              "01:rsa1024 02:rsa1024 03:rsa1024 04:rsa1024 05:rsa1024 06:rsa1024 07:rsa1024 "
              "08:rsa1024");
}

// Key-pair deletion refuses an index outside 1 to 30 (0xFFFFFFFF is what a
// key object without a card index reports, and what a container without a
// pair holds) before anything is sent or written, and a key that does not
// answer the erasure is no success.
TEST_F(KeyChain, KeyPairDeletionRefusesIndexesOutsideTheCardAndAKeyThatDoesNotAnswer)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("kp03", &h);
    ktest::Worker& d = *m_daemon;
    ASSERT_EQ(d.Ask("verify " + h + " " + kUser), "0");
    // A container without a pair, so that 0xFFFFFFFF has a record it could match by mistake.
    ASSERT_EQ(split(d.Ask("create " + h + " empty 8")).first, "0");
    auto g = split(d.Ask("gen " + h + " " + std::to_string(TQ_ALG_SM2) + " 256 2"));
    ASSERT_EQ(g.first, "0");
    ASSERT_EQ(d.Ask("index " + g.second), "1");
    std::string c = split(d.Ask("create " + h + " full 2")).second;
    ASSERT_EQ(d.Ask("bind " + c + " 3 " + g.second), "0");
    const std::string table = File(key);
    const std::string pairs = key.control.InfoValue("keypairs");
    ASSERT_EQ(pairs, "01:sm2");

    key.control.Control("log clear");
    // 0 and 31 lie just outside the range. 0x100000001 has 1 in its low 32 bits, the index of the
    // live pair, so cutting it to 32 bits would delete that pair.
    for (const char* index : {"0xFFFFFFFF", "0", "31", "0x100000001"})
        for (const char* mode : {"1", "2", "3"})
            EXPECT_EQ(d.Ask(std::string("delpair ") + h + " " + index + " " + mode), "10000007")
                << index << " mode " << mode;
    EXPECT_TRUE(key.control.Log().empty()) << "nothing was sent";
    EXPECT_EQ(File(key), table) << "no container was freed";
    EXPECT_EQ(key.control.InfoValue("keypairs"), pairs);

    // The erasure answered with no status word: the channel's error, the pair stays.
    ASSERT_EQ(key.control.Control("inject 0000 ins 48"), "ok\n");
    EXPECT_EQ(d.Ask("delpair " + h + " 1 1"), hexCode(TQ_ERROR_EXCHANGE));
    EXPECT_EQ(key.control.InfoValue("keypairs"), "01:sm2");
    EXPECT_EQ(d.Ask("delpair " + h + " 1 1"), "0");
    EXPECT_EQ(key.control.InfoValue("keypairs"), "");
}

// An RSA import through a wrapping key stores nothing and says so, as the SM2
// form does; no key object is made.
TEST_F(KeyChain, WrappedImportsAreNotSupported)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("kp04", &h);
    ktest::Worker& d = *m_daemon;
    ASSERT_EQ(d.Ask("verify " + h + " " + kUser), "0");
    auto wrap = split(d.Ask("session " + h + " " + std::to_string(TQ_ALG_DES) + " 64 -"));
    ASSERT_EQ(wrap.first, "0");
    // 1424 bytes is a multiple of the 8-byte DES block, so the import passes the length check and
    // reaches the answer for an unsupported form. Dropping one byte below gives 1423 and the
    // parameter error instead.
    const std::string sealed = kref::hex(pkref::Random(1416 + 8));
    for (unsigned long alg : {TQ_ALG_RSA, TQ_ALG_SM2})
    {
        EXPECT_EQ(
            d.Ask("importw " + h + " " + std::to_string(alg) + " 2 " + wrap.second + " " + sealed),
            "10000008 -")
            << alg;
        EXPECT_EQ(d.Ask("importw " + h + " " + std::to_string(alg) + " 2 " + wrap.second + " " +
                        sealed.substr(2)),
                  "10000007 -")
            << alg << ": not a multiple of the block";
    }
    EXPECT_EQ(key.control.InfoValue("keypairs"), "");
}

// A container binds only a pair that this key holds: not another key's, not
// a public key alone, not a key without a card index; the record stays.
TEST_F(KeyChain, ContainersBindOnlyPairsOfTheirKey)
{
    ktest::ChainKey& a = AddKey("kp05", {"--settings", TQ_PATH_CONFIG_FILE});
    ktest::ChainKey& b = AddKey("kp06", {"--settings", TQ_PATH_CONFIG_FILE});
    m_daemon = &Bind(1, work);
    ktest::Worker& d = *m_daemon;
    StartDaemon(d, 2);
    std::map<int, std::string> slots = Enum(d, 2);
    ASSERT_EQ(slots.size(), 2u);
    std::string ha, hb;
    for (const auto& s : slots)
    {
        ASSERT_EQ(d.Ask("open " + s.second), "0");
        ASSERT_EQ(d.Ask("verify " + s.second + " " + kUser), "0");
    }
    // Which handle is key a: the one whose container shows on a's file.
    const std::string first = slots.begin()->second, second = slots.rbegin()->second;
    // The order of slots does not say which key is which, so a container is made through the first
    // handle and looked for in key a's own file.
    ASSERT_EQ(split(d.Ask("create " + first + " probe 8")).first, "0");
    const bool firstIsA = Record(a, 0).substr(0, 10) == kref::hex(kref::bytes("probe"));
    ha = firstIsA ? first : second;
    hb = firstIsA ? second : first;
    if (!firstIsA)
    {
        // Key a gets a probe container in either case, so its record 0 is taken and the target
        // container created later lands in record 1.
        ASSERT_EQ(split(d.Ask("create " + ha + " probe 8")).first, "0");
    }

    const std::string sm2 = std::to_string(TQ_ALG_SM2), rsa = std::to_string(TQ_ALG_RSA);
    auto other = split(d.Ask("gen " + hb + " " + sm2 + " 256 2"));
    ASSERT_EQ(other.first, "0");
    pkref::Pkey ref = pkref::RsaGenerate(1024);
    // A 520-byte public blob, with n and e right-aligned as rsaPublic reads them. The import
    // succeeds but puts no pair on the card, hence index 0.
    Bytes pub(520, 0);
    {
        pkref::RsaParts p = pkref::PartsOf(ref.get());
        uint64_t bits = 1024;
        memcpy(pub.data(), &bits, 8);
        std::copy(p.n.begin(), p.n.end(), pub.begin() + 8 + 256 - p.n.size());
        std::copy(p.e.begin(), p.e.end(), pub.begin() + 8 + 512 - p.e.size());
    }
    auto rsaPublicOnly = split(d.Ask("import " + ha + " " + rsa + " 2 " + kref::hex(pub)));
    ASSERT_EQ(rsaPublicOnly.first, "0");
    ASSERT_EQ(d.Ask("index " + rsaPublicOnly.second), "0");
    Bytes sm2Blob(136, 0);
    uint64_t bits = 256;
    memcpy(sm2Blob.data(), &bits, 8);
    pkref::Pkey sm2Ref = pkref::Sm2Generate();
    pkref::Sm2Parts parts = pkref::PartsOfSm2(sm2Ref.get());
    std::copy(parts.x.begin(), parts.x.end(), sm2Blob.begin() + 8 + 64 - parts.x.size());
    std::copy(parts.y.begin(), parts.y.end(), sm2Blob.begin() + 8 + 128 - parts.y.size());
    auto sm2PublicOnly = split(d.Ask("import " + ha + " " + sm2 + " 2 " + kref::hex(sm2Blob)));
    ASSERT_EQ(sm2PublicOnly.first, "0");
    auto temp = split(d.Ask("temp " + ha));
    ASSERT_EQ(temp.first, "0");
    // The rest of the temp answer is "index publickey", so only the part before the space is the
    // key index.
    std::string tempKey = temp.second.substr(0, temp.second.find(' '));

    std::string c = split(d.Ask("create " + ha + " target 2")).second;
    const std::string record = Record(a, 1), otherTable = File(b);
    const struct
    {
        const char* what;
        std::string key;
    } refused[] = {
        {"a pair of another key", other.second},
        {"an RSA public key alone (index 0)", rsaPublicOnly.second},
        {"an SM2 public key alone (no index)", sm2PublicOnly.second},
        {"a temporary key", tempKey},
    };
    // Four unsuitable keys under three ids make twelve refusals. The record and the other key's
    // file are compared afterwards, since a refusal that had already written something would still
    // return the right code.
    for (const auto& r : refused)
        for (const char* id : {"2", "3", "4"})
            EXPECT_EQ(d.Ask("bind " + c + " " + id + " " + r.key), "10000007")
                << r.what << ", id " << id;
    EXPECT_EQ(Record(a, 1), record) << "the record on the key is unchanged";
    EXPECT_EQ(File(b), otherTable);
    auto own = split(d.Ask("gen " + ha + " " + sm2 + " 256 2"));
    ASSERT_EQ(own.first, "0");
    // A pair generated on this key must bind and change the record. Without this step a container
    // that refused everything would pass the test.
    EXPECT_EQ(d.Ask("bind " + c + " 3 " + own.second), "0") << "a pair of this key binds";
    EXPECT_NE(Record(a, 1), record);
}

// The objects made on a device whose handle was closed answer that the handle
// is no longer valid (a PKCS#11 host closing its session before its keys).
TEST_F(KeyChain, KeysOfAClosedDeviceAnswerThatTheHandleIsGone)
{
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("kp07", &h);
    ktest::Worker& d = *m_daemon;
    // A separate handle on the same key, so that closing it leaves h open for the last check.
    auto own = split(d.Ask("byname " + h));
    ASSERT_EQ(own.first, "0");
    const std::string ho = own.second;
    ASSERT_EQ(d.Ask("verify " + ho + " " + kUser), "0");
    auto k = split(d.Ask("gen " + ho + " " + std::to_string(TQ_ALG_SM2) + " 256 2"));
    ASSERT_EQ(k.first, "0");
    std::string c = split(d.Ask("create " + ho + " held 2")).second;
    ASSERT_EQ(d.Ask("bind " + c + " 3 " + k.second), "0");
    auto fromContainer = split(d.Ask("ckey " + c + " 3"));
    ASSERT_EQ(fromContainer.first, "0");
    const std::string e = kref::hex(pkref::Digest("SM3", pkref::Random(9)));
    // Both handles sign before the device is closed, so the failures that follow can only come
    // from the closing.
    for (const std::string& kk : {k.second, fromContainer.second})
        ASSERT_EQ(split(d.Ask("sign " + kk + " 0 16 " + e)).first, "0");

    ASSERT_EQ(d.Ask("close " + ho), "0");
    key.control.Control("log clear");
    for (const std::string& kk : {k.second, fromContainer.second})
    {
        EXPECT_EQ(d.Ask("sign " + kk + " 0 16 " + e), "10000004 -");
        EXPECT_EQ(d.Ask("attr " + kk + " 2"), "10000004 -");
        EXPECT_EQ(d.Ask("z " + kk), "10000004 -");
        EXPECT_EQ(d.Ask("checkpair " + kk), "10000004");
        EXPECT_EQ(d.Ask("dup " + kk), "10000004 -");
        // Closing a key object still succeeds without its device, so a host that closes things in
        // this order can release its keys.
        EXPECT_EQ(d.Ask("closekey " + kk), "0");
    }
    EXPECT_EQ(d.Ask("ckey " + c + " 3"), "10000007 -") << "the container went with its device";
    EXPECT_TRUE(key.control.Log().empty()) << "nothing went to the key";
    // Comes after the log check because this call does send commands to the key.
    EXPECT_EQ(d.Ask("rand " + h + " 8 1").substr(0, 2), "0 ") << "the other handle still works";
}

// A key that is still working keeps the call waiting well past 10 s when no
// CardWaitTime is set (a real key may take that long for an RSA-2048 pair).
TEST_F(KeyChain, AKeyStillWorkingIsWaitedForByDefault)
{
    // The fixture was already set up with CardWaitTime in its settings before the test body began,
    // so it is rebuilt with the flag set. gtest runs TearDown again at the end for the second
    // setup.
    TearDown();
    m_defaultWait = true;
    SetUp();
    std::string h;
    ktest::ChainKey& key = KeyWithDaemon("kp08", &h);
    ktest::Worker& d = *m_daemon;
    ASSERT_EQ(d.Ask("verify " + h + " " + kUser), "0");
    // The key reports itself busy for 11 s on the generate instruction only, so opening it and the
    // PIN check are not slowed down.
    ASSERT_EQ(key.control.Control("channel busyfor 11000 ins 46"), "ok\n");
    std::vector<std::string> r =
        words(d.Ask("timedgen " + h + " " + std::to_string(TQ_ALG_RSA) + " 2048", 60000));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "0") << "generated after the key was busy for 11 s; the key's last commands:\n"
                         << key.control.Control("log 12");
    // Success alone would not show that the key was ever busy; the elapsed time proves the call
    // sat through the full 11 s.
    EXPECT_GE(std::stol(r[2]), 11000);
    EXPECT_EQ(key.control.InfoValue("keypairs"), "01:rsa2048");
    key.control.Control("channel off");
}
