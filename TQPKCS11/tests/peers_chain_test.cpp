// The key's token objects of the staged libTQPKCS11 as the peers see them
// over the real chain: containers, key pairs and certificates of keysim's
// test PKI made through the kernel, listed and exported by pkcs11-tool,
// p11tool, NSS (modutil, certutil) and python3-pykcs11, the values checked
// with OpenSSL; keys and certificates the peers write, read back through
// the kernel; CKA_ID changes and label searches.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "BankKeyWriter.h"
#include "P11Chain.h"
#include "TestFiles.h"
#include "UserCerts.h"
#include "keysim_paths.h"

using namespace p11chain;

namespace
{
typedef std::vector<unsigned char> Bytes;

// ---- the writer, and the key read back through the kernel ----
std::string Number8(void* container, unsigned long attr)
{
    unsigned char v[8] = {0};
    unsigned long n = sizeof v;
    if (TQToken_GetContainerAttr(container, attr, v, &n) != 0 || n != sizeof v)
        return "-";
    int64_t value = 0;
    memcpy(&value, v, sizeof v);
    return std::to_string(value);
}

// The card key index of a container's key of one role, "-" without one.
std::string IndexOf(void* container, unsigned long role)
{
    std::string handle = Number8(container, role);
    if (handle == "-")
        return handle;
    void* key = reinterpret_cast<void*>(static_cast<intptr_t>(std::stoll(handle)));
    unsigned char v[8] = {0};
    unsigned long n = sizeof v;
    unsigned long rc = TQToken_GetKeyAttr(key, nullptr, 5, v, &n);
    TQToken_CloseKey(key);
    int64_t index = 0;
    memcpy(&index, v, sizeof v);
    return rc == 0 ? std::to_string(index) : "-";
}

// Besides the writer's commands: "containers D" answers name:type:status:
// signature index:exchange index of every container of key D; "record D I"
// the object-info record of index I; "cert D I" the certificate of index I.
std::string KeyWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w.size() < 2 || (w[0] != "containers" && w[0] != "record" && w[0] != "cert"))
        return bankkeys::WriterWork(line);
    void* h = bankkeys::At(bankkeys::g_devices, w[1]);
    if (w[0] == "containers")
    {
        std::string out = "0";
        unsigned long index = 0;
        void* c = nullptr;
        unsigned long rc;
        while ((rc = TQToken_EnumContainer(h, 0xFF, &index, &c)) == 0)
        {
            char name[260] = {0};
            unsigned long n = sizeof name - 1;
            if (TQToken_GetContainerAttr(c, 0, reinterpret_cast<unsigned char*>(name), &n) != 0)
                return "name failed";
            out += " " + std::string(name) + ":" + Number8(c, 1) + ":" + Number8(c, 8) + ":" +
                   IndexOf(c, 3) + ":" + IndexOf(c, 4);
        }
        return rc == 0x10000600 ? out : ktest::hexCode(rc);
    }
    unsigned char buf[4096];
    unsigned long n = sizeof buf;
    unsigned long rc = w[0] == "record" ? TQToken_GetPKCSObjectInfo(h, std::stoul(w.at(2)), buf, &n)
                                        : TQToken_ReadCert(h, std::stoul(w.at(2)), buf, &n);
    return ktest::hexCode(rc) + " " + (rc == 0 ? tqtest::toHex(buf, n) : "");
}

struct Container
{
    std::string type, status, signature, exchange;
};

// What pkcs11-tool -O prints of one object: its kind line, label and ID.
struct Listed
{
    std::string kind, label, id;
};

std::vector<Listed> ToolObjects(const std::string& out)
{
    std::vector<Listed> objects;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
    {
        if (l.find(" Object;") != std::string::npos || l.rfind("Certificate Object", 0) == 0)
            objects.push_back({l.substr(0, l.find(" Object")), "", ""});
        else if (!objects.empty() && l.find("label:") != std::string::npos)
        {
            std::string v = l.substr(l.find("label:") + 6);
            v.erase(0, v.find_first_not_of(' '));
            // The label's own zero byte is printed as it is.
            if (!v.empty() && v.back() == '\0')
                v.pop_back();
            objects.back().label = v;
        }
        else if (!objects.empty() && l.find("ID:") != std::string::npos)
        {
            std::string v = l.substr(l.find("ID:") + 3);
            v.erase(0, v.find_first_not_of(' '));
            objects.back().id = v;
        }
    }
    return objects;
}

int Count(const std::vector<Listed>& objects, const std::string& kind, const std::string& label)
{
    int n = 0;
    for (const Listed& o : objects)
        n += o.kind.rfind(kind, 0) == 0 && o.label == label;
    return n;
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string HexText(const std::string& s, bool nul = true)
{
    return tqtest::toHex(Bytes(s.begin(), s.end())) + (nul ? "00" : "");
}

void WriteFile(const std::string& path, const Bytes& b)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The key value of a certificate as `openssl x509 -pubkey` gives it: the
// RSA modulus, or the SM2 point's X and Y, in hex.
std::string OpensslKeyValue(const std::string& certFile)
{
    ToolResult r =
        RunTool({"openssl", "x509", "-inform", "DER", "-in", certFile, "-noout", "-pubkey"});
    BIO* bio = BIO_new_mem_buf(r.out.data(), static_cast<int>(r.out.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k == nullptr)
        return "unreadable";
    std::string out;
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA)
    {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
        Bytes b(BN_num_bytes(n));
        BN_bn2bin(n, b.data());
        BN_free(n);
        out = tqtest::toHex(b);
    }
    else
    {
        Bytes pub(65);
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n);
        out = n == 65 ? tqtest::toHex(Bytes(pub.begin() + 1, pub.end())) : "point";
    }
    EVP_PKEY_free(k);
    return out;
}

std::string SubjectOf(const Bytes& der)
{
    tqtest::X509Ptr x = tqtest::CertOf(der);
    unsigned char* p = nullptr;
    int n = x ? i2d_X509_NAME(X509_get_subject_name(x.get()), &p) : 0;
    std::string hex = tqtest::toHex(p, n > 0 ? n : 0);
    OPENSSL_free(p);
    return hex;
}

class PeersChain : public Chain
{
protected:
    void SetUp() override
    {
        Chain::SetUp();
        RunTool({"rm", "-rf", m_work});
        ASSERT_EQ(0, mkdir(m_work.c_str(), 0700));
    }
    void TearDown() override
    {
        if (m_writer)
            m_writer->Ask("close");
        m_writer.reset();
        Chain::TearDown();
    }
    // One key with the user PIN changed, the writer on it, logged in.
    void OneKey(const std::string& unit)
    {
        Keys({{unit, kChanged}});
        m_slot = std::to_string(m_slots.at(0));
        m_writer.reset(new ktest::Worker(KeyWork));
        ASSERT_EQ("1", m_writer->Ask("bind"));
        Reopen();
        m_serial = Values(Tool({"/usr/bin/python3", P11_SESSIONS_SCRIPT, kModule, "serial", m_slot})
                              .out)["serial"];
        ASSERT_FALSE(m_serial.empty());
    }
    // The writer's view of the key anew (after other processes wrote to it).
    void Reopen()
    {
        m_writer->Ask("close");
        ASSERT_EQ(2u, ktest::words(m_writer->Ask("enum", 30000)).size());
        ASSERT_EQ("0", m_writer->Ask(std::string("verify 0 ") + kUserPin, 30000));
    }
    std::map<std::string, Container> Containers()
    {
        Reopen();
        std::map<std::string, Container> out;
        std::vector<std::string> w = ktest::words(m_writer->Ask("containers 0", 30000));
        EXPECT_FALSE(w.empty());
        EXPECT_EQ("0", w.empty() ? "" : w[0]);
        for (size_t i = 1; i < w.size(); ++i)
        {
            std::vector<std::string> f;
            std::istringstream in(w[i]);
            for (std::string p; std::getline(in, p, ':');)
                f.push_back(p);
            if (f.size() == 5)
                out[f[0]] = {f[1], f[2], f[3], f[4]};
        }
        return out;
    }
    std::string Read(const std::string& what, const std::string& index)
    {
        std::string r = m_writer->Ask(what + " 0 " + index, 30000);
        return r.rfind("0 ", 0) == 0 ? r.substr(2) : "failed " + r;
    }
    ToolResult Pkcs11Tool(std::vector<std::string> more, bool login = true)
    {
        std::vector<std::string> argv = {"pkcs11-tool", "--module", kModule, "--slot", m_slot};
        if (login)
            argv.insert(argv.end(), {"--login", "--pin", kUserPin});
        argv.insert(argv.end(), more.begin(), more.end());
        return Tool(argv, 120000);
    }
    std::string Token() { return "pkcs11:serial=" + m_serial; }
    ToolResult P11tool(std::vector<std::string> more)
    {
        std::vector<std::string> argv = {"p11tool", "--provider", kModule};
        argv.insert(argv.end(), more.begin(), more.end());
        return Tool(argv, 120000);
    }
    // python3-pykcs11's list: class, label, ID and value of every object.
    std::vector<std::vector<std::string>> PyObjects()
    {
        ToolResult r = Tool(
            {"/usr/bin/python3", P11_SESSIONS_SCRIPT, kModule, "list", m_slot, kUserPin}, 120000);
        EXPECT_EQ(0, r.status) << r.out;
        std::vector<std::vector<std::string>> out;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("object=", 0) == 0)
                out.push_back(ktest::words(l.substr(7)));
        return out;
    }
    std::string Issuer(bool sm2) const
    {
        return sm2 ? std::string(KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.der")
                   : std::string(KEYSIM_PKI_TRUSTED_DIR "/ca1.der");
    }
    tqtest::CertIssuer LoadCa(bool sm2) const
    {
        return sm2 ? tqtest::LoadIssuer(Issuer(true), KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem",
                                        EVP_sm3())
                   : tqtest::LoadIssuer(Issuer(false), KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem",
                                        EVP_sha256());
    }
    // A certificate of the test PKI for a key of OpenSSL's.
    Bytes IssueFor(EVP_PKEY* key, const std::string& cn, bool sm2)
    {
        tqtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"O", "Keysim"}, {"CN", cn}};
        spec.extensions = {{NID_key_usage, "critical,digitalSignature"}};
        tqtest::CertIssuer ca = LoadCa(sm2);
        return tqtest::IssueCert(spec, key, &ca);
    }

    const std::string m_work = DEVICE_E2E_WORK "/peers";
    std::unique_ptr<ktest::Worker> m_writer;
    std::string m_slot, m_serial;
};
}  // namespace

// RSA-1024, RSA-2048 and SM2 signature pairs made through the kernel with
// certificates of the test PKI: every peer lists the nine objects, the
// certificates come out byte for byte, the key values are OpenSSL's.
TEST_F(PeersChain, KernelMadeKeysAsEveryPeerListsThem)
{
    OneKey("pe01");
    struct Made
    {
        std::string name;
        int type, bits;
        Bytes der;
    };
    std::vector<Made> made = {{"r1024", 1, 1024, {}}, {"r2048", 1, 2048, {}}, {"sm2c", 2, 256, {}}};
    for (Made& m : made)
    {
        tqtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"O", "Keysim"}, {"CN", "holder " + m.name}};
        spec.extensions = {{NID_key_usage, "critical,digitalSignature"}};
        std::string why;
        m.der = bankkeys::WriteSigningPair(*m_writer, m.name, m.type, spec, LoadCa(m.type == 2),
                                           &why, m.bits);
        ASSERT_FALSE(m.der.empty()) << why;
        WriteFile(m_work + "/" + m.name + ".der", m.der);
    }

    ToolResult list = Pkcs11Tool({"-O"});
    EXPECT_EQ(0, list.status) << list.out;
    std::vector<Listed> objects = ToolObjects(list.out);
    EXPECT_EQ(9u, objects.size()) << list.out;
    for (const Made& m : made)
    {
        EXPECT_EQ(1, Count(objects, "Certificate", m.name)) << list.out;
        EXPECT_EQ(1, Count(objects, "Public Key", m.name)) << list.out;
        EXPECT_EQ(1, Count(objects, "Private Key", m.name)) << list.out;
        for (const Listed& o : objects)
        {
            if (o.label == m.name)
            {
                EXPECT_EQ(HexText(m.name + "#1"), o.id) << o.kind;
            }
        }
    }
    EXPECT_NE(std::string::npos, list.out.find("RSA 1024 bits")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("RSA 2048 bits")) << list.out;

    // python3-pykcs11: the key values are those of `openssl x509 -pubkey`.
    std::map<std::string, std::map<std::string, std::string>> values;
    for (const std::vector<std::string>& o : PyObjects())
        if (o.size() == 4)
            values[o[1]][o[0]] = o[3];
    for (const Made& m : made)
    {
        const std::string label = HexText(m.name, false);
        const std::string key = OpensslKeyValue(m_work + "/" + m.name + ".der");
        EXPECT_EQ(key, values[label][std::to_string(CKO_PUBLIC_KEY)]) << m.name;
        EXPECT_EQ(key, values[label][std::to_string(CKO_PRIVATE_KEY)]) << m.name;
        EXPECT_EQ(tqtest::toHex(m.der), values[label][std::to_string(CKO_CERTIFICATE)]) << m.name;
    }

    // p11tool: the token's objects after a login, their URIs with the labels'
    // characters alone, which find them again; each certificate exported.
    ToolResult all = P11tool({"--login", "--set-pin", kUserPin, "--list-all", Token()});
    EXPECT_EQ(0, all.status) << all.out;
    for (const Made& m : made)
    {
        const size_t n = Occurrences(all.out, "object=" + m.name + ";");
        // GnuTLS leaves out public keys of a type it does not know (CKK_SM2).
        EXPECT_EQ(m.type == 2 ? 2u : 3u, n) << m.name << "\n" << all.out;
        ToolResult byUri = P11tool(
            {"--login", "--set-pin", kUserPin, "--list-all", Token() + ";object=" + m.name});
        EXPECT_EQ(0, byUri.status) << byUri.out;
        EXPECT_EQ(m.type == 2 ? 2u : 3u, Occurrences(byUri.out, "URL: pkcs11:")) << byUri.out;
        const std::string out = m_work + "/" + m.name + ".exported";
        ToolResult e = P11tool({"--export", Token() + ";object=" + m.name + ";type=cert",
                                "--outder", "--outfile", out});
        EXPECT_EQ(0, e.status) << e.out;
        EXPECT_EQ(tqtest::toHex(m.der), HexText(ReadFile(out), false)) << m.name;
    }
    EXPECT_NE(std::string::npos, all.out.find("Type: Private key")) << all.out;

    // NSS with the module added: the three certificates and their keys.
    const std::string db = "sql:" + m_work + "/nss", pw = m_work + "/pw";
    mkdir((m_work + "/nss").c_str(), 0700);
    std::ofstream(pw) << kUserPin << "\n";
    ASSERT_EQ(0, Tool({"certutil", "-N", "-d", db, "--empty-password"}).status);
    ToolResult add =
        Tool({"modutil", "-dbdir", db, "-add", "tqkey", "-libfile", kModule, "-force"});
    ASSERT_EQ(0, add.status) << add.out;
    ToolResult certs = Tool({"certutil", "-L", "-d", db, "-h", "all", "-f", pw}, 120000);
    EXPECT_EQ(0, certs.status) << certs.out;
    ToolResult keys = Tool({"certutil", "-K", "-d", db, "-h", "all", "-f", pw}, 120000);
    EXPECT_EQ(0, keys.status) << keys.out;
    for (const Made& m : made)
    {
        // A user certificate (its key on the token) under the token's label.
        EXPECT_NE(std::string::npos, certs.out.find("KEYSIM pe01:" + m.name + " ")) << certs.out;
        EXPECT_NE(std::string::npos, keys.out.find(" " + m.name + "\n")) << keys.out;
    }
    EXPECT_EQ(3u, Occurrences(certs.out, "u,u,u")) << certs.out;
    std::cout << list.out << all.out << certs.out << keys.out;
    ExpectNoPin({kUserPin});
}

// Keys and certificates of the hosts: pkcs11-tool's RSA key and certificate,
// p11tool's, an SM2 pair of python3-pykcs11; each in a container of its
// label with its key pair, record and certificate on the key, listed once by
// a new session; an exponent of 3 and a label whose container holds a
// signature key refused with the key as it was.
TEST_F(PeersChain, HostKeysAndCertificatesWrittenByThePeers)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    OneKey("pw01");
    struct Written
    {
        std::string label;
        bool sm2;
        tqtest::PkeyPtr key;
        Bytes der;
    };
    std::vector<Written> written;
    for (const char* label : {"tool", "gnutls"})
        written.push_back({label, false, tqtest::NewKey("RSA", 2048), {}});
    written.push_back({"pysm2", true, tqtest::NewKey("SM2", 0), {}});
    for (Written& w : written)
    {
        ASSERT_TRUE(w.key);
        w.der = IssueFor(w.key.get(), "host " + w.label, w.sm2);
        ASSERT_FALSE(w.der.empty());
        WriteFile(m_work + "/" + w.label + ".der", w.der);
        FILE* f = fopen((m_work + "/" + w.label + ".key").c_str(), "w");
        ASSERT_NE(nullptr, f);
        PEM_write_PrivateKey(f, w.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        f = fopen((m_work + "/" + w.label + ".pem").c_str(), "w");
        ASSERT_NE(nullptr, f);
        PEM_write_X509(f, tqtest::CertOf(w.der).get());
        fclose(f);
    }
    const std::string dir = m_work + "/";
    ToolResult wk = Pkcs11Tool(
        {"--write-object", dir + "tool.key", "--type", "privkey", "--label", "tool", "--id", "01"});
    EXPECT_EQ(0, wk.status) << wk.out;
    ToolResult wc = Pkcs11Tool(
        {"--write-object", dir + "tool.der", "--type", "cert", "--label", "tool", "--id", "01"});
    EXPECT_EQ(0, wc.status) << wc.out;
    // p11tool writes the certificate before the key: refused (a certificate
    // goes into the container of its key), nothing written. The key first,
    // then its certificate.
    auto gnutls = [&](const std::vector<std::string>& files)
    {
        std::vector<std::string> argv = {"--login", "--set-pin", kUserPin, "--write",
                                         Token(),   "--label",   "gnutls"};
        argv.insert(argv.end(), files.begin(), files.end());
        return P11tool(argv);
    };
    ToolResult both =
        gnutls({"--load-privkey", dir + "gnutls.key", "--load-certificate", dir + "gnutls.pem"});
    EXPECT_NE(0, both.status) << both.out;
    EXPECT_EQ(0u, Containers().count("gnutls"));
    ToolResult gk = gnutls({"--load-privkey", dir + "gnutls.key"});
    EXPECT_EQ(0, gk.status) << gk.out;
    ToolResult gc = gnutls({"--load-certificate", dir + "gnutls.pem"});
    EXPECT_EQ(0, gc.status) << gc.out;
    Bytes x(32), y(32), d(32);
    {
        Bytes pub(65);
        size_t n = 0;
        BIGNUM* priv = nullptr;
        ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(written[2].key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                     pub.data(), pub.size(), &n));
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(written[2].key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv));
        std::copy(pub.begin() + 1, pub.begin() + 33, x.begin());
        std::copy(pub.begin() + 33, pub.end(), y.begin());
        BN_bn2binpad(priv, d.data(), 32);
        BN_clear_free(priv);
    }
    ToolResult py = Tool({"/usr/bin/python3", P11_SESSIONS_SCRIPT, kModule, "sm2", m_slot, kUserPin,
                          "pysm2", tqtest::toHex(x), tqtest::toHex(y), tqtest::toHex(d),
                          dir + "pysm2.der", SubjectOf(written[2].der)},
                         120000);
    EXPECT_EQ(0, py.status) << py.out;
    auto v = Values(py.out);
    EXPECT_EQ("ok", v["private"]) << py.out;
    EXPECT_EQ("ok", v["public"]) << py.out;
    EXPECT_EQ("ok", v["certificate"]) << py.out;

    // On the key: a container of each label with its signature pair, its
    // certificate and the status of a written certificate.
    std::map<std::string, Container> on = Containers();
    EXPECT_EQ(3u, on.size());
    const std::string pairs = Key(0).InfoValue("keypairs");
    for (const Written& w : written)
    {
        SCOPED_TRACE(w.label);
        if (on.count(w.label) != 1)
        {
            ADD_FAILURE() << "no container";
            continue;
        }
        const Container& c = on[w.label];
        EXPECT_EQ(w.sm2 ? "2" : "1", c.type);
        EXPECT_EQ("5", c.status);
        ASSERT_NE("-", c.signature);
        EXPECT_EQ(tqtest::toHex(w.der), Read("cert", c.signature));
        char nn[8];
        snprintf(nn, sizeof nn, "%02d:", std::stoi(c.signature));
        EXPECT_NE(std::string::npos, (" " + pairs).find(std::string(" ") + nn)) << pairs;
        EXPECT_EQ(272u, Read("record", c.signature).size());
    }
    // pkcs11-tool's ID in its record.
    EXPECT_EQ("01", Read("record", on["tool"].signature).substr(0, 2));

    // A new session lists each object once, the keys' values as written.
    std::map<std::string, std::map<std::string, int>> seen;
    std::map<std::string, std::string> keyValue;
    for (const std::vector<std::string>& o : PyObjects())
        if (o.size() == 4)
        {
            ++seen[o[1]][o[0]];
            if (o[0] == std::to_string(CKO_PUBLIC_KEY))
                keyValue[o[1]] = o[3];
        }
    for (const Written& w : written)
    {
        SCOPED_TRACE(w.label);
        const std::string label = HexText(w.label, false);
        EXPECT_EQ(1, seen[label][std::to_string(CKO_PUBLIC_KEY)]);
        EXPECT_EQ(1, seen[label][std::to_string(CKO_PRIVATE_KEY)]);
        EXPECT_EQ(1, seen[label][std::to_string(CKO_CERTIFICATE)]);
        EXPECT_EQ(OpensslKeyValue(dir + w.label + ".der"), keyValue[label]);
    }
    EXPECT_EQ(3u, seen.size());

    // Refused, nothing stored: e = 3, and another signature key for "tool".
    ASSERT_EQ(
        0, RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-pkeyopt", "rsa_keygen_pubexp:3", "-out", dir + "e3.key"})
               .status);
    ToolResult e3 = Pkcs11Tool(
        {"--write-object", dir + "e3.key", "--type", "privkey", "--label", "e3", "--id", "02"});
    EXPECT_NE(0, e3.status) << e3.out;
    tqtest::PkeyPtr other = tqtest::NewKey("RSA", 1024);
    FILE* f = fopen((dir + "other.key").c_str(), "w");
    ASSERT_NE(nullptr, f);
    PEM_write_PrivateKey(f, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    ToolResult taken = Pkcs11Tool({"--write-object", dir + "other.key", "--type", "privkey",
                                   "--label", "tool", "--id", "03"});
    EXPECT_NE(0, taken.status) << taken.out;
    EXPECT_EQ(pairs, Key(0).InfoValue("keypairs"));
    std::map<std::string, Container> after = Containers();
    EXPECT_EQ(3u, after.size());
    EXPECT_EQ(on["tool"].signature, after["tool"].signature);
    EXPECT_EQ(tqtest::toHex(written[0].der), Read("cert", after["tool"].signature));
    ToolResult list = Pkcs11Tool({"-O"});
    std::vector<Listed> objects = ToolObjects(list.out);
    EXPECT_EQ(9u, objects.size()) << list.out;
    EXPECT_EQ(1, Count(objects, "Private Key", "tool")) << list.out;
    std::cout << wk.out << wc.out << both.out << gk.out << gc.out << py.out << e3.out << taken.out
              << list.out;
    ExpectNoPin({kUserPin});
}

// CKA_ID "x#1" set on a token public key goes into its record: the next
// session's three objects of the container carry it, none twice; a label
// search without the zero byte finds them.
TEST_F(PeersChain, AnIdSetOnAPublicKeyAndSearchesByLabel)
{
    OneKey("pi01");
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "Keysim"}, {"CN", "holder L"}};
    std::string why;
    const Bytes der =
        bankkeys::WriteSigningPair(*m_writer, "L", 1, spec, LoadCa(false), &why, 1024);
    ASSERT_FALSE(der.empty()) << why;
    const std::string set = HexText("x#1", false);
    ToolResult r = Pkcs11Tool({"--set-id", set, "--type", "pubkey", "--id", HexText("L#1", false)});
    EXPECT_EQ(0, r.status) << r.out;
    for (int session = 0; session < 2; ++session)
    {
        ToolResult list = Pkcs11Tool({"-O"});
        std::vector<Listed> objects = ToolObjects(list.out);
        EXPECT_EQ(3u, objects.size()) << list.out;
        for (const Listed& o : objects)
            EXPECT_EQ(set, o.id) << o.kind << "\n" << list.out;
    }
    // Found by the label without its zero byte: the certificate as written,
    // the public key as OpenSSL reads it from the certificate.
    const std::string cert = m_work + "/L.read", pub = m_work + "/L.pub";
    ToolResult c =
        Pkcs11Tool({"--read-object", "--type", "cert", "--label", "L", "--output-file", cert});
    EXPECT_EQ(0, c.status) << c.out;
    EXPECT_EQ(tqtest::toHex(der), HexText(ReadFile(cert), false));
    ToolResult k =
        Pkcs11Tool({"--read-object", "--type", "pubkey", "--label", "L", "--output-file", pub});
    EXPECT_EQ(0, k.status) << k.out;
    WriteFile(m_work + "/L.der", der);
    ToolResult theirs = RunTool(
        {"openssl", "x509", "-inform", "DER", "-in", m_work + "/L.der", "-noout", "-pubkey"});
    ToolResult ours = RunTool({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pub});
    EXPECT_EQ(theirs.out, ours.out);
    ToolResult none =
        Pkcs11Tool({"--read-object", "--type", "cert", "--label", "L2", "--output-file", cert});
    EXPECT_NE(0, none.status) << none.out;
    ExpectNoPin({kUserPin});
}

// A read of the token objects that the key refuses with 6F 00: the container
// table (the first read after its selection), which the kernel reads as a key
// without containers, or the container's public key, whose key role is then
// passed over. Either way the session opens without token objects (the load
// fails only where the kernel cannot list containers at all); the next session
// lists them.
TEST_F(PeersChain, ARefusedReadOfTheTokenObjectsGivesNoTokenObjects)
{
    OneKey("pr01");
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "Keysim"}, {"CN", "holder R"}};
    std::string why;
    ASSERT_FALSE(
        bankkeys::WriteSigningPair(*m_writer, "R", 1, spec, LoadCa(false), &why, 1024).empty())
        << why;
    m_writer->Ask("close");
    const struct
    {
        const char* filter;
        const char* refused;  // the command, logged after the table's selection
    } cases[] = {
        {"ins B0", "00B0"},
        {"cla C0 ins 78", "C078"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.filter);
        ASSERT_EQ(0u, Key(0).Control("log clear").rfind("ok", 0));
        ASSERT_EQ(0u,
                  Key(0).Control(std::string("inject 6F00 count 1 ") + c.filter).rfind("ok", 0));
        EXPECT_EQ(0u, PyObjects().size());
        // A logged-in listing also looks for pairs out of every container
        // (a read of the table and one check per index): the load's lines
        // come before those.
        const std::string log = Key(0).Control("log 120");
        const size_t select = log.find("00A40200020003 9000");
        ASSERT_NE(std::string::npos, select) << log;
        const size_t refused = log.find(std::string(" ") + c.refused, select);
        ASSERT_NE(std::string::npos, refused) << log;
        const std::string line = log.substr(refused, log.find('\n', refused) - refused);
        EXPECT_NE(std::string::npos, line.find("6F00")) << line;
        EXPECT_EQ(3u, PyObjects().size());
    }
}
