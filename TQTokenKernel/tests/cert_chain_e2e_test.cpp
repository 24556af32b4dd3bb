// Certificates on the key through the kernel's exports over the real chain
// (ChainSupport.h): certificates of the test PKI's issuers for key pairs made
// on the key, written, read back, listed by another process from the cache,
// deleted with their container records. What the key holds is read through
// its control channel; every certificate is checked with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "ChainSupport.h"
#include "CryptoTestUtil.h"
#include "KernelReference.h"
#include "card/CryptoAlgAPDU.h"
#include "device/DeviceMgr.h"
#include "keysim_paths.h"

namespace
{
using kref::Bytes;
using ktest::hexCode;
using ktest::words;

// The user PIN that KeyWithDaemon passes to "verify" once the key is open, before a test writes or
// deletes.
const std::string kUser = "907352";

std::string hexOf(const unsigned char* p, unsigned long n)
{
    return kref::hex(Bytes(p, p + n));
}

// "-" stands for a null pointer.
Bytes arg(const std::string& w)
{
    // A null pointer and a present but empty value both become empty Bytes, so the length passed
    // on is 0 in either case; ptr() is what keeps the two apart.
    return w == "-" ? Bytes() : kref::unhex(w);
}

// The result points into b, so b has to be a named local that outlives the kernel call. Empty data
// that was not given as "-" gets the address of a static byte: the callee then sees a non-null
// pointer with length 0, which is a different input from null.
const unsigned char* ptr(const std::string& w, const Bytes& b)
{
    static const unsigned char none = 0;
    return w == "-" ? nullptr : (b.empty() ? &none : b.data());
}

// Gives "rc length hex". The length is printed on failure too, so a test can see whether a refused
// call changed it: "10000200 2046 -" means that the caller's 2046 was left as it was.
std::string readAnswer(unsigned long rc, const unsigned char* p, unsigned long n)
{
    return hexCode(rc) + " " + std::to_string(n) + " " + (rc == 0 && n > 0 ? hexOf(p, n) : "-");
}

// The command handler of each worker process: one line in, one line of text out, which the tests
// compare whole. In most commands w[1] is the key's handle, already resolved to cmd.h; "mem",
// "memidx" and "clear" have a slot number there, and "signself" has the certificate itself.
std::string work(const std::string& line)
{
    ktest::ChainCommand cmd;
    std::string out;
    // chainCommand takes the shared commands first, such as the "open" that the fixture sends and
    // that has no branch below. Only what it declines reaches the branches here.
    if (ktest::chainCommand(line, &cmd, &out))
        return out;
    const std::vector<std::string>& w = cmd.w;
    const std::string& c = w[0];
    void* h = cmd.h;
    // Decimal only; the file id of "writebin" is parsed as hexadecimal on its own. A word that is
    // absent or not a number throws.
    auto num = [&](size_t i) { return std::stoul(w.at(i)); };
    if (c == "verify")
        return hexCode(TQToken_VerifyPin(h, 1, w[2].c_str(), w[2].size()));
    if (c == "gen" || c == "sign")
    {
        // A key pair made by the key itself (the key-pair calls are not the
        // subject here: their card layer is), its public key; or its
        // signature of a 32-byte value.
        CryptoAlgAPDU card(g_devMgr.DeviceOf(h));
        const unsigned long n = num(2);
        const bool sm2 = w[3] == "sm2";
        // Large enough for the longest answer, an RSA-2048 public key of 4 + 256 = 260 bytes. An
        // SM2 key or signature takes 64.
        unsigned char buf[300];
        unsigned long len = sizeof buf;
        unsigned long rc = 0;
        if (c == "gen")
        {
            // The public key is read only when generation succeeded, so rc is the code of the
            // first step that failed.
            rc = sm2 ? card.GenerateSM2Key(n, 256, 1) : card.GenerateRSAKey(n, 2048, 1);
            if (rc == 0)
                rc = sm2 ? card.ReadSM2PubKey(n, 256, buf, &len)
                         : card.ReadRSAPubKey(n, 2048, buf, &len);
        }
        else
        {
            // Here w[4] is the 32-byte value in hex. It goes to the card layer as it is, with no
            // hashing on this side, which is why CheckCertificate verifies against the value
            // itself.
            Bytes in = kref::unhex(w[4]);
            rc = sm2 ? card.SM2Signature(n, 256, in.data(), in.size(), buf, &len)
                     : card.RSAPriKeyCipher(1, 0, n, 2048, in.data(), in.size(), buf, &len);
        }
        return hexCode(rc) + " " + (rc == 0 ? hexOf(buf, len) : "-");
    }
    if (c == "wcert")
    {
        // For "-" the kernel gets a null pointer and length 0, which is how a test asks for the
        // certificate at an index to be emptied.
        Bytes b = arg(w[3]);
        return hexCode(TQToken_WriteCert(h, num(2), ptr(w[3], b), b.size()));
    }
    if (c == "rcert")
    {
        // rcert H N [null]: the answer, then the length the call gave.
        std::vector<unsigned char> buf(4096);
        const bool null = w.size() > 3;
        // The call is told of 4096 bytes of room even when the output is null, so the length it
        // hands back must be the certificate's size and not an echo of a 0.
        unsigned long n = static_cast<unsigned long>(buf.size());
        unsigned long rc = TQToken_ReadCert(h, num(2), null ? nullptr : buf.data(), &n);
        // With a null output the buffer was never filled, so readAnswer is given 0 and prints "-".
        // The appended n still shows the size, as in "0 0 - 812".
        return readAnswer(rc, buf.data(), null ? 0 : n) + " " + std::to_string(n);
    }
    if (c == "mem" || c == "memidx")
    {
        // 2046 bytes is the largest certificate the kernel takes, and it is also the length seen
        // in the answers at the end of a list.
        unsigned char buf[2046];
        unsigned long n = sizeof buf;
        // The second number means different things: for "mem" it is the flag that starts the list
        // again, for "memidx" the entry's index.
        unsigned long rc = c == "mem" ? TQToken_ReadMemCert(num(1), buf, &n, num(2))
                                      : TQToken_ReadMemCertByIndex(num(1), num(2), buf, &n);
        return readAnswer(rc, buf, n);
    }
    if (c == "delcert" || c == "delmem")
    {
        // Both commands take the same arguments. "delcert" deletes on the key along with the
        // container record and the cache entry, while "delmem" touches the cache entry alone and
        // only when the bytes match.
        Bytes b = arg(w[3]);
        return hexCode(c == "delcert" ? TQToken_DeleteUserCert(h, num(2), ptr(w[3], b), b.size())
                                      : TQToken_DeleteMemCert(h, num(2), ptr(w[3], b), b.size()));
    }
    if (c == "clear")
        return hexCode(TQToken_ClearMemInfo(num(1), num(2)));
    if (c == "getacc")
    {
        // getacc H ROOM_BEFORE ROOM_AFTER ("-": no output)
        char nb[300], na[300];
        // The buffers are filled with 'x' and the texts are built from the returned lengths, not
        // from a terminator. A length larger than what was written would therefore show up as
        // extra x's in the answer.
        memset(nb, 'x', sizeof nb);
        memset(na, 'x', sizeof na);
        // A "-" passes a null output together with a length of 300, so a length of 0 in the answer
        // was set by the call.
        unsigned long nbl = w[2] == "-" ? 300 : num(2), nal = w[3] == "-" ? 300 : num(3);
        unsigned long rc = TQToken_GetAccelerate(h, w[2] == "-" ? nullptr : nb, &nbl,
                                                 w[3] == "-" ? nullptr : na, &nal);
        // Success with length 0, the answer to a null output, also prints "- -", since there is no
        // text to show.
        std::string texts =
            rc == 0 && nbl > 0 ? std::string(nb, nbl) + " " + std::string(na, nal) : "- -";
        return hexCode(rc) + " " + std::to_string(nbl) + " " + std::to_string(nal) + " " + texts;
    }
    if (c == "setacc")
    {
        // The texts travel as hex and are passed with explicit lengths, without a terminating
        // zero.
        Bytes nb = arg(w[2]), na = arg(w[3]);
        return hexCode(
            TQToken_SetAccelerate(h, reinterpret_cast<const char*>(ptr(w[2], nb)), nb.size(),
                                  reinterpret_cast<const char*>(ptr(w[3], na)), na.size()));
    }
    if (c == "signself")
    {
        Bytes b = kref::unhex(w[1]);
        return std::to_string(TQToken_IsSignSelf(b.data(), b.size()));
    }
    if (c == "writebin")
    {
        // Arguments are the file id in hex, the decimal offset and the bytes, so a test can put a
        // file on the key into a chosen state.
        Bytes b = kref::unhex(w[4]);
        return hexCode(
            TQToken_WriteBinFile(h, std::stoul(w[2], nullptr, 16), num(3), b.data(), b.size()));
    }
    if (c == "setobj")
    {
        Bytes b = kref::unhex(w[3]);
        return hexCode(TQToken_SetPKCSObjectInfo(h, num(2), b.data(), b.size()));
    }
    // The answer is the id itself and not a result code, so "0" here means that there is no id, as
    // for an unknown handle.
    if (c == "progid")
        return std::to_string(TQToken_GetProgramID(h));
    // Naming the command makes a misspelt one easy to spot in the failed comparison.
    return "unknown " + c;
}

// OpenSSL's side: keys and certificates.
struct Free
{
    // One deleter serves both pointer types by overload. The Issuer's digest is not wrapped,
    // because EVP_sha256() and EVP_sm3() return static objects that nobody frees.
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<X509, Free> Cert;
typedef std::unique_ptr<EVP_PKEY, Free> Key;

// Null unless the whole input is one certificate: d2i_X509 moves p past what it parsed, so
// trailing bytes leave p short of the end and the parsed object is freed again. X509_free accepts
// the null of a failed parse.
Cert certOf(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    return Cert(x != nullptr && p == der.data() + der.size() ? x : (X509_free(x), nullptr));
}

Bytes derOf(X509* x)
{
    // With a null pointer i2d_X509 allocates the buffer itself, so it is released with
    // OPENSSL_free. A negative length on failure gives empty Bytes.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Takes over bld and frees it on every path. The builder keeps only pointers to pushed numbers and
// strings until OSSL_PARAM_BLD_to_param copies them, so the caller's values must stay alive until
// this returns. A failure gives an empty Key.
Key fromData(const char* type, OSSL_PARAM_BLD* bld)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Key(key);
}

// The key's public-key answers: 00 01 00 01 || n, or X || Y.
Key rsaPublic(const Bytes& answer)
{
    // The first four bytes are the exponent, 00 01 00 01 = 65537, and all the rest is the modulus.
    BIGNUM* e = BN_bin2bn(answer.data(), 4, nullptr);
    BIGNUM* n = BN_bin2bn(answer.data() + 4, static_cast<int>(answer.size() - 4), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    Key k = fromData("RSA", bld);
    // Not earlier: the builder refers to e and n until fromData has turned it into parameters.
    BN_free(e);
    BN_free(n);
    return k;
}

Key sm2Public(const Bytes& xy)
{
    // The key answers with the bare coordinates. OpenSSL wants the encoded point, where 04 marks
    // the uncompressed form: 1 + 64 = 65 bytes.
    Bytes point = kref::concat(Bytes{0x04}, xy);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return fromData("SM2", bld);
}

// What issue() signs with: the certificate gives the issuer name, the key makes the signature, and
// md must suit the key type, SHA-256 for the RSA issuer and SM3 for the SM2 one.
struct Issuer
{
    Cert cert;
    Key key;
    const EVP_MD* md;
};

Issuer loadIssuer(const std::string& certFile, const std::string& keyFile, const EVP_MD* md)
{
    Issuer is;
    is.cert = certOf(cryptotest::readBytes(certFile));
    FILE* f = fopen(keyFile.c_str(), "r");
    // A key file that cannot be opened leaves the key empty, and the check below reports it with
    // the certificate's path.
    if (f != nullptr)
    {
        is.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        fclose(f);
    }
    is.md = md;
    EXPECT_TRUE(is.cert && is.key) << certFile;
    return is;
}

// A user certificate for a public key, valid from `fromDays` for `days`; a
// comment of `padding` bytes makes it as large as wanted.
Bytes issue(const Issuer& by, EVP_PKEY* subject, const std::string& cn, long fromDays, long days,
            size_t padding = 0)
{
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
    X509_set_version(x, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits in 8 bytes of DER; a set bit would need a leading 00
    // to keep it positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Times are relative to now. For fromDays -2 and days 730 the validity runs from 2 days ago
    // plus 7 seconds to 728 days ahead plus 13 seconds. The unequal seconds make the two texts
    // differ in more than the date. With fromDays 0 the start lies 7 seconds ahead, which the
    // signature checks do not look at.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400 + 7);
    X509_gmtime_adj(X509_getm_notAfter(x), (fromDays + days) * 86400 + 13);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Bank"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The name is copied from the issuer's subject; X509_check_issued later compares the two.
    X509_set_issuer_name(x, X509_get_subject_name(by.cert.get()));
    X509_set_pubkey(x, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, by.cert.get(), x, nullptr, nullptr, 0);
    // exts and nids run in parallel, so an entry added to one needs its partner in the other.
    std::vector<std::string> exts = {"critical,CA:FALSE", "critical,digitalSignature"};
    std::vector<int> nids = {NID_basic_constraints, NID_key_usage};
    if (padding > 0)
    {
        exts.push_back(std::string(padding, 'p'));
        nids.push_back(NID_netscape_comment);
    }
    for (size_t i = 0; i < exts.size(); ++i)
    {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nids[i], exts[i].c_str());
        EXPECT_TRUE(e != nullptr && X509_add_ext(x, e, -1) == 1);
        X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // invalidate it. X509_sign returns the signature's size, or 0 on failure.
    EXPECT_GT(X509_sign(x, by.key.get(), by.md), 0);
    Bytes der = derOf(x);
    X509_free(x);
    return der;
}

// `openssl x509 -dates` of a certificate as YYMMDDhhmmssZ texts.
std::string opensslDates(const Bytes& der)
{
    // The dates come from the openssl program reading a file, so the expected text does not depend
    // on the kernel's own parsing of the certificate.
    const std::string file = cryptotest::workDir("dates") + "/cert.der";
    cryptotest::writeBytes(file, der);
    std::string out;
    EXPECT_EQ(cryptotest::runOpenssl("x509 -inform DER -noout -dates -in " + file, &out), 0);
    std::string texts;
    for (const char* key : {"notBefore=", "notAfter="})
    {
        size_t at = out.find(key);
        // The returned text matches no date, so the caller's comparison fails and shows what
        // openssl printed.
        if (at == std::string::npos)
            return "missing " + out;
        at += strlen(key);
        // The text runs from after the "=" to the end of the line. "Mar  5 08:09:10 2024 GMT"
        // becomes "240305080910Z": both sides are GMT, so no time zone is applied.
        std::string text = out.substr(at, out.find('\n', at) - at);
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        const char* end = strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
        // strptime must stop exactly at the end; a rest would mean that the line has another
        // layout.
        EXPECT_TRUE(end != nullptr && *end == '\0') << text;
        char buf[16];
        strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
        texts += (texts.empty() ? "" : " ") + std::string(buf);
    }
    return texts;
}

// A field of the validity record in hex: at most 20 bytes, filled up with zeros to 40 digits. "x"
// gives 78 and 38 zeros; a 13-character date leaves 7 zero bytes.
std::string field20(const std::string& text)
{
    std::string f = kref::hex(kref::bytes(text.substr(0, 20)));
    f.resize(40, '0');
    return f;
}

std::string recordHex(const std::string& name, uint32_t type, uint32_t status, uint32_t sign,
                      uint32_t exchg)
{
    // One container record: a 256-byte name padded with zeros, then six 32-bit words, 280 bytes or
    // 560 hex digits in all. The name is copied without a length check, so it must not exceed 256
    // bytes. A sign or exchg of ~0u means that the container has no such pair.
    Bytes r(280, 0);
    std::copy(name.begin(), name.end(), r.begin());
    uint32_t words6[] = {0x2A1F0000, type, status, sign, exchg, ~0u};
    for (int w = 0; w < 6; ++w)
        for (int i = 0; i < 4; ++i)
            r[256 + 4 * w + i] = static_cast<unsigned char>(words6[w] >> (8 * i));
    // The words are stored low byte first, so 0x2A1F0000 reads 00001F2A in the hex, the same
    // digits that kFreedRecord keeps.
    return kref::hex(r);
}

// A record freed by dropping its last key pair: all ones but the attribute word.
const std::string kFreedRecord = std::string(512, 'F') + "00001F2A" + std::string(40, 'F');
const std::string kFreeRecord(560, 'F');

// Certificate files begin with the length as two bytes, high byte first: 812 bytes gives "032C".
std::string fileHead(size_t len)
{
    return kref::hex(Bytes{static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
}

// Runs the daemon's worker with one open key and lets tests compare three views of it: the
// kernel's answers through Ask, the files on the key through File, and the cache as another
// process sees it through Host. KeyWithDaemon has to come first, since Ask and Generate use the
// m_daemon, m_h and m_slot it sets.
class CertChain : public ktest::ChainFixture
{
protected:
    void SetUp() override
    {
        ktest::ChainFixture::SetUp();
        m_rsaIssuer = loadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                                 KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256());
        m_sm2Issuer = loadIssuer(KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.der",
                                 KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem", EVP_sm3());
    }
    // The key with the daemon's worker holding it open and the user PIN verified.
    ktest::ChainKey& KeyWithDaemon(const std::string& unit)
    {
        ktest::ChainKey& key = AddKey(unit);
        m_daemon = &Bind(1, work);
        StartDaemon(*m_daemon, 1);
        std::map<int, std::string> bySlot = Enum(*m_daemon, 1);
        // Enum maps slots to handles, and the lowest slot is used. If no key was found, slot 9 and
        // handle 999 fill in: the calls that follow then fail their checks, where reading begin()
        // of an empty map would be undefined.
        m_slot = bySlot.empty() ? "9" : std::to_string(bySlot.begin()->first);
        m_h = bySlot.empty() ? "999" : bySlot.begin()->second;
        EXPECT_EQ(m_daemon->Ask("open " + m_h), "0");
        EXPECT_EQ(Ask("verify", kUser), "0");
        return key;
    }
    // A host process with the key open; its handle index and slot.
    ktest::Worker& Host(std::string* handle, std::string* slot)
    {
        // A separate process with handles of its own, so its commands need the handle and slot
        // returned here and not m_h.
        ktest::Worker& w = Bind(3, work);
        std::map<int, std::string> bySlot = Enum(w, 1);
        *slot = bySlot.empty() ? "9" : std::to_string(bySlot.begin()->first);
        *handle = bySlot.empty() ? "999" : bySlot.begin()->second;
        EXPECT_EQ(w.Ask("open " + *handle), "0");
        return w;
    }
    std::string Ask(const std::string& cmd, const std::string& args)
    {
        // Puts m_h after the command word. Commands that take a slot there, such as "memidx" and
        // "clear", must go to m_daemon->Ask directly, and so must those that test a wrong handle.
        return m_daemon->Ask(cmd + " " + m_h + (args.empty() ? "" : " " + args));
    }
    static std::string File(ktest::ChainKey& key, const std::string& fid)
    {
        // Asks the simulated key itself and not the kernel, so neither the cache nor the kernel's
        // reading code can affect the result. A reply that is not two words gives an empty text,
        // which fails the comparison.
        std::vector<std::string> lines = words(key.control.Control("file " + fid));
        return lines.size() == 2 ? lines[1] : "";
    }
    // The public key of a pair the key makes at index n.
    Key Generate(unsigned long n, bool sm2)
    {
        std::vector<std::string> a = words(Ask("gen", std::to_string(n) + (sm2 ? " sm2" : " rsa")));
        EXPECT_EQ(a.size() == 2 ? a[0] : "", "0");
        // An empty Key tells the caller to stop; the tests assert on it before they issue a
        // certificate.
        if (a.size() != 2 || a[0] != "0")
            return Key();
        Bytes pub = kref::unhex(a[1]);
        return sm2 ? sm2Public(pub) : rsaPublic(pub);
    }
    // OpenSSL's checks of a certificate read from the key: the issuer's
    // signature, the key pair it certifies (its public key, and a signature
    // the key makes with the pair verified under the certificate's key).
    void CheckCertificate(const Bytes& der, const Issuer& by, EVP_PKEY* pair, unsigned long n,
                          bool sm2)
    {
        // A failed ASSERT in this helper ends only the helper, and the test itself goes on.
        Cert x = certOf(der);
        ASSERT_TRUE(x) << "OpenSSL parses what the key holds";
        // X509_get_pubkey returns a reference of its own, which caKey releases. The certKey from
        // X509_get0_pubkey below is borrowed and is valid only as long as x.
        Key caKey(X509_get_pubkey(by.cert.get()));
        // Checks the signature alone, neither dates nor a chain, so a certificate that starts a
        // few seconds from now passes.
        EXPECT_EQ(X509_verify(x.get(), caKey.get()), 1) << "signed by the issuer";
        EXPECT_EQ(X509_check_issued(by.cert.get(), x.get()), X509_V_OK);
        EVP_PKEY* certKey = X509_get0_pubkey(x.get());
        EXPECT_EQ(EVP_PKEY_eq(certKey, pair), 1) << "the key pair made on the key";

        // A fresh random value per check, so the signature has to be made by the pair on the key
        // at this moment.
        Bytes e = kref::random(32);
        std::vector<std::string> s =
            words(Ask("sign", std::to_string(n) + (sm2 ? " sm2 " : " rsa ") + kref::hex(e)));
        ASSERT_EQ(s.size(), 2u);
        ASSERT_EQ(s[0], "0");
        Bytes sig = kref::unhex(s[1]);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(certKey, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
        if (sm2)
        {
            // r || s as a DER signature of e itself.
            ECDSA_SIG* es = ECDSA_SIG_new();
            // The key answers with 64 raw bytes, while EVP_PKEY_verify expects r and s in a DER
            // sequence. ECDSA_SIG_set0 takes over both numbers, so freeing es frees them as well.
            ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr),
                           BN_bin2bn(sig.data() + 32, 32, nullptr));
            unsigned char* p = nullptr;
            int len = i2d_ECDSA_SIG(es, &p);
            sig.assign(p, p + len);
            OPENSSL_free(p);
            ECDSA_SIG_free(es);
        }
        else
        {
            // Naming SHA-256 makes OpenSSL treat e as a finished digest and expect it in PKCS #1
            // padding behind the SHA-256 algorithm prefix. The key's signature must have just that
            // form.
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        }
        EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), e.data(), e.size()), 1)
            << "the pair's signature under the certificate's key";
        EVP_PKEY_CTX_free(ctx);
    }
    // Writes the certificate and shows it on the key, read back, in the
    // validity record and in the cache.
    void WriteAndCheck(ktest::ChainKey& key, unsigned long n, const Bytes& der)
    {
        const std::string idx = std::to_string(n);
        ASSERT_EQ(Ask("wcert", idx + " " + kref::hex(der)), "0");
        // The certificate of index n is in file 0x8000 + n, so index 3 is file "8003".
        char fid[8];
        snprintf(fid, sizeof fid, "%04lX", 0x8000 + n);
        // Only the length head and the certificate's own bytes are compared; whatever the file
        // holds after them does not matter.
        EXPECT_EQ(File(key, fid).substr(0, 4 + 2 * der.size()),
                  fileHead(der.size()) + kref::hex(der));
        const std::string dates = opensslDates(der);
        EXPECT_EQ(Ask("getacc", "64 64"), "0 13 13 " + dates)
            << "GetAccelerate: openssl x509 -dates";
        std::vector<std::string> d = words(dates);
        ASSERT_EQ(d.size(), 2u);
        // The validity record is three fixed bytes and two 20-byte fields, 43 bytes in all. There
        // is one record for the key and not one per index, so it shows the certificate written
        // last.
        EXPECT_EQ(File(key, "0005"), "111501" + field20(d[0]) + field20(d[1]));
        EXPECT_EQ(Ask("rcert", idx), "0 " + std::to_string(der.size()) + " " + kref::hex(der) +
                                         " " + std::to_string(der.size()))
            << "read back byte for byte";
        // Checked after the read, which puts the certificate into the cache as well.
        EXPECT_EQ(m_daemon->Ask("memidx " + m_slot + " " + idx),
                  "0 " + std::to_string(der.size()) + " " + kref::hex(der));
    }
    Bytes ReadBack(unsigned long n)
    {
        std::vector<std::string> a = words(Ask("rcert", std::to_string(n)));
        // A good answer has four words: code, length, bytes and the length given by the call.
        // Anything else gives empty Bytes, which certOf turns into a failed check.
        return a.size() == 4 && a[0] == "0" ? kref::unhex(a[2]) : Bytes();
    }
    Issuer m_rsaIssuer, m_sm2Issuer;
    // Not owned: Bind returns a reference, and the fixture only remembers where the worker is.
    ktest::Worker* m_daemon = nullptr;
    std::string m_h, m_slot;
};
}  // namespace

// RSA pairs 3 and 4 in one container (signature and exchange), an SM2 pair
// 6 in another: certificates written, read, listed by a host, deleted.
TEST_F(CertChain, CertificatesOfKeyPairsWrittenListedAndDeleted)
{
    ktest::ChainKey& key = KeyWithDaemon("ce01");
    Key pair3 = Generate(3, false), pair4 = Generate(4, false), pair6 = Generate(6, true);
    ASSERT_TRUE(pair3 && pair4 && pair6);
    // Two records at the start of the container table: "rsa" with pair 3 for signature and pair 4
    // for exchange, "sm2" with pair 6 only. The deletions below find the container of an index
    // through these words.
    ASSERT_EQ(
        Ask("writebin", "0003 0 " + recordHex("rsa", 1, 4, 3, 4) + recordHex("sm2", 2, 4, 6, ~0u)),
        "0");
    // Each index gets 136 bytes made of its own digit, so index 3 holds 33 33 and so on. Index 5
    // has no certificate and shows later that deletions leave other records alone.
    for (const char* n : {"3", "4", "5", "6"})
        ASSERT_EQ(Ask("setobj", std::string(n) + " " + std::string(272, n[0])), "0");

    const Bytes c3 = issue(m_rsaIssuer, pair3.get(), "Signer 3", -2, 730);
    const Bytes c4 = issue(m_rsaIssuer, pair4.get(), "Exchange 4", -30, 365);
    const Bytes c6 = issue(m_sm2Issuer, pair6.get(), "SM2 signer 6", 0, 1000);
    WriteAndCheck(key, 3, c3);
    WriteAndCheck(key, 4, c4);
    WriteAndCheck(key, 6, c6);
    CheckCertificate(ReadBack(3), m_rsaIssuer, pair3.get(), 3, false);
    CheckCertificate(ReadBack(4), m_rsaIssuer, pair4.get(), 4, false);
    CheckCertificate(ReadBack(6), m_sm2Issuer, pair6.get(), 6, true);

    // A null output gives the size and leaves the cache alone.
    const std::string cached3 = "0 " + std::to_string(c3.size()) + " " + kref::hex(c3);
    // The answer is 0 although nothing is removed, so only the cache read that follows can tell
    // the difference.
    ASSERT_EQ(Ask("delmem", "3 " + kref::hex(c4)), "0");
    EXPECT_EQ(m_daemon->Ask("memidx " + m_slot + " 3"), cached3) << "only equal bytes go";
    ASSERT_EQ(Ask("delmem", "3 " + kref::hex(c3)), "0");
    // A removed entry answers with a code and length of its own, 10000001 and 0, unlike the end of
    // the list, which leaves the length alone.
    EXPECT_EQ(m_daemon->Ask("memidx " + m_slot + " 3"), "10000001 0 -");
    EXPECT_EQ(Ask("rcert", "3 null"), "0 0 - " + std::to_string(c3.size()));
    EXPECT_EQ(m_daemon->Ask("memidx " + m_slot + " 3"), "10000001 0 -");
    EXPECT_EQ(ReadBack(3), c3);
    EXPECT_EQ(m_daemon->Ask("memidx " + m_slot + " 3"), cached3) << "read with an output";

    // A second process lists the slot from the cache, one thread's position.
    std::string hq, sq;
    ktest::Worker& q = Host(&hq, &sq);
    auto list = [&]
    {
        std::vector<std::string> got;
        std::string a = q.Ask("mem " + sq + " 1");
        // The first request starts the list and the later ones continue it. The limit of 20 lies
        // above the 16 entries of a slot, so it only matters if the list failed to end.
        for (int i = 0; i < 20 && a.substr(0, 2) == "0 "; ++i)
        {
            got.push_back(words(a)[2]);
            a = q.Ask("mem " + sq + " 0");
        }
        EXPECT_EQ(a, "10000200 2046 -") << "the end of the list";
        return got;
    };
    // The order is that of the indexes: 3, 4, then 6, with the empty 5 passed over.
    EXPECT_EQ(list(), (std::vector<std::string>{kref::hex(c3), kref::hex(c4), kref::hex(c6)}));

    // The test root and a leaf: no certificate is taken as self-signed.
    EXPECT_EQ(q.Ask("signself " + kref::hex(derOf(m_rsaIssuer.cert.get()))), "0");
    EXPECT_EQ(
        q.Ask("signself " + kref::hex(cryptotest::readBytes(KEYSIM_PKI_TRUSTED_DIR "/root1.der"))),
        "0");
    EXPECT_EQ(q.Ask("signself " + kref::hex(c3)), "0");

    // No container holds index 7: nothing changes.
    const std::string table = File(key, "0003"), objects = File(key, "0004");
    // The table and the object information are compared with the copies taken just before, so a
    // refused deletion that had already changed something would be noticed.
    EXPECT_EQ(Ask("delcert", "7 -"), "10000603");
    EXPECT_EQ(File(key, "0003"), table);
    EXPECT_EQ(File(key, "0004"), objects);

    // Deletions: the record first, then the file, the object information and
    // the cache entry, with or without the certificate's bytes.
    const std::string zeros136(272, '0');
    // The rows build on one another and must stay in this order. Deleting 4 only clears the
    // exchange word, because pair 3 still uses the container; deleting 3 then drops the last pair
    // and frees the record; 6 does the same to the second record.
    struct Deletion
    {
        unsigned long index;
        std::string cert;  // "-": none given
        std::string table;
        std::vector<std::string> listed;
    } deletions[] = {
        {4,
         "-",
         recordHex("rsa", 1, 4, 3, ~0u) + recordHex("sm2", 2, 4, 6, ~0u),
         {kref::hex(c3), kref::hex(c6)}},
        {3, kref::hex(c3), kFreedRecord + recordHex("sm2", 2, 4, 6, ~0u), {kref::hex(c6)}},
        {6, "-", kFreedRecord + kFreedRecord, {}},
    };
    for (const Deletion& del : deletions)
    {
        const std::string idx = std::to_string(del.index);
        SCOPED_TRACE("index " + idx);
        EXPECT_EQ(Ask("delcert", idx + " " + del.cert), "0");
        // Two records of 560 hex digits each.
        EXPECT_EQ(File(key, "0003").substr(0, 1120), del.table);
        char fid[8];
        snprintf(fid, sizeof fid, "%04lX", 0x8000 + del.index);
        EXPECT_EQ(File(key, fid).substr(0, 4), "0000") << "the file is empty";
        // An emptied file still reads successfully, with length 0.
        EXPECT_EQ(Ask("rcert", idx), "0 0 - 0");
        // Records have 272 hex digits and indexes start at 1, so index 4 begins at digit 3 * 272 =
        // 816.
        EXPECT_EQ(File(key, "0004").substr((del.index - 1) * 272, 272), zeros136);
        EXPECT_EQ(q.Ask("memidx " + sq + " " + idx), "10000001 0 -");
        EXPECT_EQ(list(), del.listed) << "listed past the deleted entry";
    }
    // The table has five records; the three that were never used are still all ones.
    EXPECT_EQ(File(key, "0003").substr(1120), std::string(3 * 560, 'F'));
    EXPECT_EQ(File(key, "0004").substr(4 * 272, 272), std::string(272, '5'))
        << "other records stay";
}

// Inputs that are no certificate for the file change nothing: not the file,
// not the validity record, not the cache.
TEST_F(CertChain, RefusedCertificatesChangeNothing)
{
    ktest::ChainKey& key = KeyWithDaemon("ce02");
    Key pair = Generate(2, false);
    ASSERT_TRUE(pair);
    const Bytes good = issue(m_rsaIssuer, pair.get(), "Kept", -1, 100);
    WriteAndCheck(key, 2, good);

    const Bytes big = issue(m_rsaIssuer, pair.get(), "Large", -1, 100, 1500);
    // Together with the next check this makes sure that the "oversized" input is refused for its
    // size alone.
    ASSERT_GT(big.size(), 2046u);
    ASSERT_TRUE(certOf(big)) << "a real certificate, only too large";
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // Unusable content is answered with 10000001 and too many bytes with 10000005. The row of 2047
    // bytes is one over the limit and is no certificate either, so its answer shows that the size
    // is judged first.
    struct Input
    {
        const char* what;
        std::string hex;
        const char* answer;
    } inputs[] = {
        {"truncated by one byte", kref::hex(Bytes(good.begin(), good.end() - 1)), "10000001"},
        {"truncated to half", kref::hex(Bytes(good.begin(), good.begin() + good.size() / 2)),
         "10000001"},
        {"oversized", kref::hex(big), "10000005"},
        {"2047 bytes", kref::hex(Bytes(2047, 0x30)), "10000005"},
        {"text", kref::hex(kref::bytes(pem)), "10000001"},
        {"random bytes", kref::hex(kref::random(600)), "10000001"},
    };
    // The state left by the good certificate; after each refused input the file, the record and
    // the cache entry must still equal these copies.
    const std::string file = File(key, "8002"), validity = File(key, "0005");
    const std::string cached = m_daemon->Ask("memidx " + m_slot + " 2");
    for (const Input& in : inputs)
    {
        EXPECT_EQ(Ask("wcert", "2 " + in.hex), in.answer) << in.what;
        EXPECT_EQ(File(key, "8002"), file) << in.what;
        EXPECT_EQ(File(key, "0005"), validity) << in.what;
        EXPECT_EQ(m_daemon->Ask("memidx " + m_slot + " 2"), cached) << in.what;
    }
    EXPECT_EQ(m_daemon->Ask("wcert 999 2 " + kref::hex(good)), "10000004") << "no such handle";
    CheckCertificate(ReadBack(2), m_rsaIssuer, pair.get(), 2, false);
    // No certificate at all empties the index's certificate and its cache
    // entry; the validity record stays.
    EXPECT_EQ(Ask("wcert", "2 -"), "0");
    // Only the length head is compared: a length of 0 is what makes the file count as empty.
    EXPECT_EQ(File(key, "8002").substr(0, 4), "0000");
    EXPECT_EQ(File(key, "0005"), validity);
    EXPECT_EQ(m_daemon->Ask("memidx " + m_slot + " 2"), "10000001 0 -");
}

// The validity record's own calls, the cache cleared by slot and the
// program id read from the key when the cache has none.
TEST_F(CertChain, ValidityRecordCacheClearingAndProgramId)
{
    ktest::ChainKey& key = KeyWithDaemon("ce03");
    const std::string t13 = "240305080910Z", t20(20, 'a'), t21 = std::string(20, 'b') + "c";
    const std::string t260(260, 'd'), t261(261, 'e');
    auto hx = [](const std::string& s) { return kref::hex(kref::bytes(s)); };
    // The rows run in order on one record. A text of up to 260 bytes is accepted but only its
    // first 20 are kept, so t21 loses its final "c". A text of 261 bytes, or a null one, is
    // refused with 10000004, and the record keeps what the row before it stored.
    struct Set
    {
        std::string nb, na;
        const char* answer;
        std::string before, after;  // what the record then holds
    } sets[] = {
        {t13, "340305080910Z", "0", t13, "340305080910Z"},
        {t20, t21, "0", t20, std::string(20, 'b')},
        {t260, "x", "0", std::string(20, 'd'), "x"},
        {t261, "x", "10000004", std::string(20, 'd'), "x"},
        {"", "x", "10000004", std::string(20, 'd'), "x"},
    };
    for (const Set& s : sets)
    {
        EXPECT_EQ(Ask("setacc", (s.nb.empty() ? "-" : hx(s.nb)) + " " + hx(s.na)), s.answer)
            << s.nb.size();
        EXPECT_EQ(File(key, "0005"), "111501" + field20(s.before) + field20(s.after));
        // Padding zeros are not returned, so "x" comes back with length 1. The room of 43 is the
        // smallest accepted, the size of the whole record, however short the texts are.
        EXPECT_EQ(Ask("getacc", "43 43"), "0 " + std::to_string(s.before.size()) + " " +
                                              std::to_string(s.after.size()) + " " + s.before +
                                              " " + s.after);
    }
    // One byte less is refused, and both lengths come back as the 43 that is needed.
    EXPECT_EQ(Ask("getacc", "42 43"), "10000005 43 43 - -");
    EXPECT_EQ(Ask("getacc", "- 43"), "0 0 0 - -") << "no output: no card read";
    // Overwrites only the first two bytes, turning the head 111501 into 111601. The read is then
    // refused with a code of its own and leaves the lengths at 64.
    ASSERT_EQ(Ask("writebin", "0005 0 1116"), "0");
    EXPECT_EQ(Ask("getacc", "64 64"), "10000510 64 64 - -");

    // The cache of a slot is cleared by slot; a slot no key has clears nothing,
    // and a slot the slot table does not have is refused.
    Key pair = Generate(1, true);
    ASSERT_TRUE(pair);
    const Bytes cert = issue(m_sm2Issuer, pair.get(), "SM2 one", 0, 10);
    WriteAndCheck(key, 1, cert);
    std::string hq, sq;
    ktest::Worker& q = Host(&hq, &sq);
    EXPECT_EQ(q.Ask("mem " + sq + " 1").substr(0, 2), "0 ");
    // A process that never enumerated clears the slot all the same.
    ktest::Worker& fresh = Bind(3, work);
    EXPECT_EQ(fresh.Ask("clear " + sq + " 1"), "0");
    EXPECT_EQ(q.Ask("mem " + sq + " 1"), "10000200 2046 -");
    // A read with an output fills the cleared cache again, which gives the next clearing something
    // to remove.
    ASSERT_EQ(words(Ask("rcert", "1"))[0], "0") << "cached again";
    EXPECT_EQ(q.Ask("mem " + sq + " 1").substr(0, 2), "0 ");
    // Slot 3 is the last one in the table, so clearing it succeeds although it holds nothing; slot
    // 4 is the first to be refused.
    EXPECT_EQ(q.Ask("clear 3 1"), "0");
    for (const char* slot : {"4", "99", "4294967295"})
        EXPECT_EQ(q.Ask(std::string("clear ") + slot + " 1"), "10000007") << slot;
    // The key's own entries are still listed, so neither the empty slot nor the refused ones
    // touched them.
    EXPECT_EQ(q.Ask("mem " + sq + " 1").substr(0, 2), "0 ");
    EXPECT_EQ(q.Ask("clear " + sq + " 1"), "0");
    EXPECT_EQ(q.Ask("mem " + sq + " 1"), "10000200 2046 -");

    // The program id: cleared with the key's index, read from the key again.
    auto serialReads = [&]
    {
        size_t n = 0;
        // Counts the commands in the key's log that begin with these digits; rfind with position 0
        // tests for a prefix. The tests compare differences in this count, so earlier reads do no
        // harm.
        for (const keysim::LogLine& e : key.control.Log())
            n += e.command.rfind("00F60300", 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(Ask("progid", ""), "1801");
    // Taken after the first call, which may have had to read the key; from here on a cached answer
    // must leave the count unchanged.
    const size_t before = serialReads();
    EXPECT_EQ(Ask("progid", ""), "1801");
    EXPECT_EQ(serialReads(), before) << "cached: no card read";
    // "clear" takes a slot where Ask would put the handle, so it goes to the worker directly. The
    // one extra read below shows that the id was dropped along with the slot's entries.
    EXPECT_EQ(m_daemon->Ask("clear " + m_slot + " 1"), "0");
    EXPECT_EQ(Ask("progid", ""), "1801");
    EXPECT_EQ(serialReads(), before + 1) << "read from the key";
    EXPECT_EQ(Ask("progid", ""), "1801");
    EXPECT_EQ(serialReads(), before + 1) << "and cached again";
    EXPECT_EQ(m_daemon->Ask("progid 999"), "0") << "no such handle";
}
