// Makes the simulated keys' test PKI with OpenSSL: two CA hierarchies whose
// four certificates the kernel trusts, RSA-1024 device credentials under their
// issuing CAs, the credentials the negotiation must refuse, and the issuers of
// the tests' user certificates (issuing CA 1's key, an SM2 root).
//   keysim_make_pki OUTDIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace
{
// Seconds, the unit of Make's validity offsets. The longest one used, 20 * 365 * 86400 =
// 630720000, still fits a 32-bit long.
const long kDay = 24L * 3600;

// Owns both pointers, so it is passed by reference: a copy would free them twice. Make overwrites
// the pointers without freeing, so each object is filled once.
struct Issued
{
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Issued()
    {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

// Exits at once, so destructors of the callers' locals don't run and files already written stay in
// OUTDIR.
[[noreturn]] void Die(const std::string& what)
{
    fprintf(stderr, "keysim_make_pki: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    exit(1);
}

// Values such as "hash" and "keyid" are computed from the certificates in the context, so the
// subject's public key and the issuer's own key identifier must already be set.
void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        Die(std::string("extension ") + value);
    // X509_add_ext stored its own copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for a new RSA key of `bits` (0: an SM2 key), signed by
// `issuer` (itself when null).
void Make(Issued& out, const std::string& cn, int bits, const Issued* issuer, bool ca,
          const char* digest, long fromSeconds, long toSeconds)
{
    out.key = bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(bits))
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    out.cert = X509_new();
    if (!out.key || !out.cert)
        Die("key for " + cn);
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(out.cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // With the top bit clear, the DER integer needs no leading zero byte and stays within 8 bytes:
    // 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
    BN_free(bn);
    // Both offsets count from now and may be negative, which is how main gets a certificate that
    // has already expired.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), toSeconds);
    // This points into the certificate, so the entries added below change its subject directly.
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Keysim Test PKI"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject must be complete before it is
    // copied as the issuer name.
    X509* signer = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
    X509_set_pubkey(out.cert, out.key);
    AddExt(out.cert, signer, NID_subject_key_identifier, "hash");
    // "always" makes a missing issuer key identifier an error; issuers made here have one from the
    // line above.
    if (issuer)
        AddExt(out.cert, signer, NID_authority_key_identifier, "keyid:always");
    AddExt(out.cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExt(out.cert, signer, NID_key_usage,
           ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    // Signing comes last because the signature covers every field and extension set before it.
    const EVP_MD* md = EVP_get_digestbyname(digest);
    if (!md || !X509_sign(out.cert, issuer ? issuer->key : out.key, md))
        Die("signature of " + cn);
}

void WriteDer(const std::string& path, X509* cert)
{
    // fclose is checked too, since buffered data may fail to reach the disk only then.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || i2d_X509_fp(f, cert) != 1 || fclose(f) != 0)
        Die("cannot write " + path);
}

// Mode "a" appends, which lets several certificates share one bundle.
void WritePem(const std::string& path, X509* cert, const char* mode = "w")
{
    FILE* f = fopen(path.c_str(), mode);
    if (!f || PEM_write_X509(f, cert) != 1 || fclose(f) != 0)
        Die("cannot write " + path);
}

// The null cipher leaves the key unencrypted, so readers need no passphrase.
void WriteKey(const std::string& path, EVP_PKEY* key)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        fclose(f) != 0)
        Die("cannot write " + path);
}

void WriteDevice(const std::string& dir, const std::string& name, const Issued& d)
{
    WriteDer(dir + "/" + name + ".cert.der", d.cert);
    WritePem(dir + "/" + name + ".cert.pem", d.cert);
    WriteKey(dir + "/" + name + ".key.pem", d.key);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: keysim_make_pki OUTDIR\n");
        return 2;
    }
    const std::string out = argv[1];
    // The empty suffix comes first because mkdir creates one level only. Results are ignored so
    // that existing directories are accepted; a missing one stops the run when a file in it can't
    // be opened.
    for (const char* sub : {"", "/trusted", "/untrusted", "/devices", "/issuer"})
        mkdir((out + sub).c_str(), 0755);

    const long year = 365 * kDay;
    // Each root must be made before the CA it signs, as Make reads the issuer's certificate and
    // key.
    Issued root1, ca1, root2, ca2, rogue;
    Make(root1, "Keysim Root 1", 2048, nullptr, true, "SHA256", -kDay, 20 * year);
    Make(ca1, "Keysim Issuing CA 1", 2048, &root1, true, "SHA256", -kDay, 20 * year);
    Make(root2, "Keysim Root 2", 2048, nullptr, true, "SHA256", -kDay, 20 * year);
    Make(ca2, "Keysim Issuing CA 2", 2048, &root2, true, "SHA256", -kDay, 20 * year);
    Make(rogue, "Keysim Untrusted Root", 2048, nullptr, true, "SHA256", -kDay, 20 * year);

    // The kernel's order of the trusted list: issuing CA 1, root 1, root 2, issuing CA 2.
    const struct
    {
        const char* name;
        const Issued* ca;
    } trusted[] = {{"ca1", &ca1}, {"root1", &root1}, {"root2", &root2}, {"ca2", &ca2}};
    // The bundle is built by appending, so without this a second run would leave eight
    // certificates instead of four.
    remove((out + "/trusted/trusted.pem").c_str());
    for (const auto& t : trusted)
    {
        WriteDer(out + "/trusted/" + t.name + ".der", t.ca->cert);
        WritePem(out + "/trusted/" + t.name + ".pem", t.ca->cert);
        WritePem(out + "/trusted/trusted.pem", t.ca->cert, "a");
    }
    // The issuers of user certificates: issuing CA 1 (its key) and an SM2 root.
    Issued sm2root;
    Make(sm2root, "Keysim SM2 Root", 0, nullptr, true, "SM3", -kDay, 20 * year);
    WriteKey(out + "/issuer/ca1.key.pem", ca1.key);
    WriteDevice(out + "/issuer", "sm2root", sm2root);
    WriteDer(out + "/untrusted/rogue-root.der", rogue.cert);
    WritePem(out + "/untrusted/rogue-root.pem", rogue.cert);

    const std::string dev = out + "/devices";
    for (int i = 1; i <= 8; ++i)
    {
        char name[16];
        snprintf(name, sizeof(name), "dev%02d", i);
        Issued d;
        // dev01 to dev06 come from issuing CA 1, dev07 and dev08 from issuing CA 2, so both
        // hierarchies have devices.
        Make(d, std::string("Keysim device ") + name, 1024, i <= 6 ? &ca1 : &ca2, false, "SHA1",
             -kDay, 10 * year);
        WriteDevice(dev, name, d);
    }
    {
        Issued d;
        // Same key size, digest and dates as the numbered devices; only the issuer is outside the
        // trusted list.
        Make(d, "Keysim device untrusted", 1024, &rogue, false, "SHA1", -kDay, 10 * year);
        WriteDevice(dev, "untrusted", d);
    }
    {
        Issued d;
        // Valid from two years ago until one year ago, under a trusted issuer.
        Make(d, "Keysim device expired", 1024, &ca1, false, "SHA1", -2 * year, -year);
        WriteDevice(dev, "expired", d);
    }
    {
        Issued d;
        // Differs from the numbered devices in key size: 2048 bits instead of 1024.
        Make(d, "Keysim device rsa2048", 2048, &ca1, false, "SHA1", -kDay, 10 * year);
        WriteDevice(dev, "rsa2048", d);
    }
    // Written last, so a run that fails earlier never gets to create or refresh it.
    FILE* stamp = fopen((out + "/pki.stamp").c_str(), "w");
    if (!stamp || fclose(stamp) != 0)
        Die("cannot write the stamp");
    return 0;
}
