// The bank e2e tests' writer: key pairs made on simulated keys, containers,
// certificates and cached PINs, through a kernel bound as module 3 in a
// worker of its own; the kernel's public-key blobs as OpenSSL keys; and the
// names `openssl x509 -noout -subject -issuer -nameopt utf8` prints.
#ifndef TQ_BANK_KEY_WRITER_H
#define TQ_BANK_KEY_WRITER_H

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BankRequests.h"
#include "KernelWorker.h"
#include "LoadTQToken.h"
#include "TestHex.h"
#include "UserCerts.h"

namespace bankkeys
{
using ktest::hexCode;
using ktest::words;
const std::string kUserPin = "907352";
const unsigned long kRsa = 0x20000;
typedef std::vector<unsigned char> Bytes;

inline std::string Hex(const Bytes& b)
{
    return tqtest::toHex(b);
}

inline Bytes Unhex(const std::string& h)
{
    return tqtest::fromHex(h);
}

inline std::string HexText(const std::string& s)
{
    return tqtest::toHex(Bytes(s.begin(), s.end()));
}

inline std::string TextOf(const std::string& hex)
{
    Bytes b = Unhex(hex);
    return std::string(b.begin(), b.end());
}

// ---- the writer: key pairs, containers and certificates through a kernel
// bound as module 3 ----
inline std::vector<void*> g_devices, g_keys, g_containers;

template <typename T>
inline T* At(std::vector<T*>& v, const std::string& w)
{
    size_t i = static_cast<size_t>(std::stoul(w));
    return i < v.size() ? v[i] : nullptr;
}

inline std::string Keep(std::vector<void*>& v, void* h)
{
    v.push_back(h);
    return std::to_string(v.size() - 1);
}

inline std::string Number(void* hContainer, unsigned long attr, unsigned long value)
{
    int64_t v = static_cast<int64_t>(value);
    unsigned char b[8];
    memcpy(b, &v, 8);
    return hexCode(TQToken_SetContainerAttr(hContainer, attr, b, 8));
}

// A number attribute of a container (0 when it cannot be read).
inline int64_t ContainerNumber(void* hContainer, unsigned long attr)
{
    unsigned char v[8] = {0};
    unsigned long n = sizeof v;
    int64_t value = 0;
    if (TQToken_GetContainerAttr(hContainer, attr, v, &n) == 0)
        memcpy(&value, v, 8);
    return value;
}

// Each container of the key, with its name, as the key holds them now.
inline void EachContainer(void* hDevice, const std::function<void(void*, const std::string&)>& each)
{
    unsigned long index = 0;
    void* hc = nullptr;
    while (TQToken_EnumContainer(hDevice, 255, &index, &hc) == 0)
    {
        char name[260] = {0};
        unsigned long n = sizeof name - 1;
        if (TQToken_GetContainerAttr(hc, 0, reinterpret_cast<unsigned char*>(name), &n) == 0)
            each(hc, name);
    }
}

inline std::string WriterWork(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "?";
    const std::string& c = w[0];
    if (c == "bind")
        return std::to_string(LoadTQTokenLib(3));
    if (c == "unbind")
        return std::to_string(FreeTQTokenLib(3));
    if (c == "enum")
    {
        // enum: every key opened; their serial numbers in order.
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        unsigned long rc = TQToken_EnumDevice(&n, hs);
        std::string out = hexCode(rc);
        g_devices.clear();
        for (unsigned long i = 0; rc == 0 && i < n; ++i)
        {
            char serial[260] = {0};
            unsigned long len = sizeof serial;
            if (TQToken_OpenDeviceByHandle(hs[i]) != 0 ||
                TQToken_GetDeviceSerialNumber(hs[i], serial, &len) != 0)
                return "open failed";
            g_devices.push_back(hs[i]);
            out += " " + std::string(serial);
        }
        return out;
    }
    if (c == "close")
    {
        for (void* k : g_keys)
            TQToken_CloseKey(k);
        for (void* h : g_devices)
            TQToken_CloseDevice(h);
        g_keys.clear();
        g_containers.clear();
        g_devices.clear();
        TQToken_DestroyEnum();
        return "0";
    }
    void* h = w.size() > 1 ? At(g_devices, w[1]) : nullptr;
    if (c == "verify")  // verify D [PIN]
    {
        const std::string pin = w.size() > 2 ? w[2] : kUserPin;
        return hexCode(TQToken_VerifyPin(h, 1, pin.c_str(), pin.size()));
    }
    if (c == "changepin" && w.size() == 4)  // changepin D OLD NEW (no cache touched)
        return hexCode(
            TQToken_ChangePin(h, 1, w[2].c_str(), w[2].size(), w[3].c_str(), w[3].size()));
    // cachepin D [PIN|-]: the PIN cached for the key's slot in this process's
    // record, as the flows cache one the user entered; "-" clears this
    // process's cached PINs.
    // readpin D: whether any process holds a PIN cached for the key's slot
    // (the code of the mode-2 read; the PIN itself stays here).
    if (c == "readpin")
    {
        char pin[260] = {0};
        unsigned long len = sizeof pin;
        unsigned long rc = TQToken_ReadShmPin(h, pin, &len, 2);
        memset(pin, 0, sizeof pin);
        return hexCode(rc);
    }
    if (c == "cachepin")
    {
        const std::string pin = w.size() > 2 ? w[2] : kUserPin;
        if (pin == "-")
            return hexCode(TQToken_WriteShmPin(h, nullptr, 0));
        return hexCode(TQToken_WriteShmPin(h, pin.c_str(), pin.size()));
    }
    if (c == "gen")
    {
        // gen D ALG USAGE [BITS]: the key object, its card key index, its
        // public-key blob (RSA keys of 2048 bits unless BITS says).
        unsigned long alg = std::stoul(w[2], nullptr, 16);
        unsigned long bits = alg != kRsa ? 256 : w.size() > 4 ? std::stoul(w[4]) : 2048;
        void* k = nullptr;
        unsigned long rc = TQToken_GenAsymKey(h, alg, bits, std::stoul(w[3]), 1, &k);
        if (rc != 0)
            return hexCode(rc);
        unsigned char v[8] = {0};
        unsigned long n = sizeof v;
        unsigned char blob[600];
        unsigned long bn = sizeof blob;
        if (TQToken_GetKeyAttr(k, nullptr, 5, v, &n) != 0 ||
            TQToken_GetKeyAttr(k, nullptr, 2, blob, &bn) != 0)
            return "attr failed";
        int64_t index = 0;
        memcpy(&index, v, 8);
        return "0 " + Keep(g_keys, k) + " " + std::to_string(index) + " " + tqtest::toHex(blob, bn);
    }
    if (c == "container")
    {
        void* hc = nullptr;
        unsigned long rc = TQToken_CreateContainer(h, w[2].c_str(), std::stoul(w[3]), &hc);
        return hexCode(rc) + (rc == 0 ? " " + Keep(g_containers, hc) : "");
    }
    if (c == "delcontainer")  // delcontainer D NAME
        return hexCode(TQToken_DeleteContainerByName(h, w[2].c_str()));
    if (c == "opencontainer")
    {
        // opencontainer D NAME: a container the key holds already.
        void* hc = nullptr;
        unsigned long rc = TQToken_OpenContainer(h, w[2].c_str(), &hc);
        return hexCode(rc) + (rc == 0 ? " " + Keep(g_containers, hc) : "");
    }
    if (c == "cstatus")
    {
        // cstatus D NAME: the status of the key's container of that name, as
        // the key holds it now.
        std::string status = "none";
        EachContainer(h,
                      [&](void* hc, const std::string& name)
                      {
                          if (w.size() > 2 && w[2] == name)
                              status = std::to_string(ContainerNumber(hc, 8));
                      });
        return status;
    }
    if (c == "pubkeys")
    {
        // pubkeys D: "name index blob" of each container's signature key.
        std::string out;
        EachContainer(
            h,
            [&](void* hc, const std::string& name)
            {
                void* k = reinterpret_cast<void*>(static_cast<intptr_t>(ContainerNumber(hc, 3)));
                unsigned char blob[600];
                unsigned long bn = sizeof blob;
                unsigned char iv[8] = {0};
                unsigned long in = sizeof iv;
                if (k != nullptr && TQToken_GetKeyAttr(k, h, 2, blob, &bn) == 0 &&
                    TQToken_GetKeyAttr(k, h, 5, iv, &in) == 0)
                {
                    int64_t ki = 0;
                    memcpy(&ki, iv, 8);
                    out += std::string(out.empty() ? "" : " ") + name + " " + std::to_string(ki) +
                           " " + tqtest::toHex(blob, bn);
                }
                if (k != nullptr)
                    TQToken_CloseKey(k);
            });
        return out;
    }
    if (c == "wcert")
    {
        Bytes der = Unhex(w[3]);
        return hexCode(TQToken_WriteCert(h, std::stoul(w[2]), der.data(), der.size()));
    }
    if (c == "delmem")
    {
        Bytes der = Unhex(w[3]);
        return hexCode(TQToken_DeleteMemCert(h, std::stoul(w[2]), der.data(), der.size()));
    }
    void* hc = w.size() > 1 ? At(g_containers, w[1]) : nullptr;
    if (c == "bindkey")
    {
        int64_t value = reinterpret_cast<intptr_t>(At(g_keys, w[2]));
        unsigned char v[8];
        memcpy(v, &value, 8);
        return hexCode(TQToken_SetContainerAttr(hc, 2, v, 8));
    }
    if (c == "status")
        return Number(hc, 8, std::stoul(w[2]));
    return "unknown " + c;
}

// ---- OpenSSL's side ----
inline tqtest::PkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* bld)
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
    return tqtest::PkeyPtr(key);
}

// The kernel's public-key blobs: R_RSA_PUBLIC_KEY (modulus and exponent of
// 256 bytes, right-aligned) or _SM2PUBLICKEYBLOB (X and Y of 64).
inline tqtest::PkeyPtr PublicKeyOf(const Bytes& blob)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (blob.size() == 520)
    {
        BIGNUM* n = BN_bin2bn(blob.data() + 8, 256, nullptr);
        BIGNUM* e = BN_bin2bn(blob.data() + 8 + 256, 256, nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        tqtest::PkeyPtr k = FromParams("RSA", bld);
        BN_free(n);
        BN_free(e);
        return k;
    }
    Bytes point{0x04};
    point.insert(point.end(), blob.begin() + 8 + 32, blob.begin() + 8 + 64);
    point.insert(point.end(), blob.begin() + 8 + 64 + 32, blob.begin() + 8 + 128);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return FromParams("SM2", bld);
}

// A container `name` of key 0 (type 1 RSA, 2 SM2) holding a new signature
// key pair (RSA of `bits`) and the certificate `by` issues to it for `spec`,
// written through the writer worker; the container's status then says so.
// Answers the certificate, or nothing when a step fails (`why` names the
// step).
inline Bytes WriteSigningPair(ktest::Worker& writer, const std::string& name, int type,
                              const tqtest::CertSpec& spec, const tqtest::CertIssuer& by,
                              std::string* why, int bits = 2048)
{
    std::vector<std::string> made =
        words(writer.Ask("container 0 " + name + " " + std::to_string(type)));
    if (made.size() != 2)
        return *why = "container " + name, Bytes();
    std::vector<std::string> g = words(writer.Ask(
        std::string("gen 0 ") + (type == 1 ? "20000" : "10000") + " 2 " + std::to_string(bits),
        120000));
    if (g.size() != 4 || writer.Ask("bindkey " + made[1] + " " + g[1]) != "0")
        return *why = "key pair of " + name, Bytes();
    tqtest::PkeyPtr pub = PublicKeyOf(Unhex(g[3]));
    Bytes der = pub ? tqtest::IssueCert(spec, pub.get(), &by) : Bytes();
    if (der.empty())
        return *why = "certificate of " + name, Bytes();
    if (writer.Ask("wcert 0 " + g[2] + " " + Hex(der), 30000) != "0" ||
        writer.Ask("status " + made[1] + " 5") != "0")
        return *why = "writing the certificate of " + name, Bytes();
    return der;
}

// What `openssl x509 -noout -subject -issuer -nameopt utf8` prints.
struct OpensslNames
{
    std::string subject, issuer;  // the DN texts
    std::string subjectCN, issuerCN;
};

// The common name of a DN text in that layout; the text itself without one.
inline std::string CnOf(const std::string& dn)
{
    std::istringstream parts(dn);
    for (std::string part; std::getline(parts, part, ',');)
    {
        size_t b = part.find_first_not_of(' ');
        if (b != std::string::npos && part.compare(b, 3, "CN=") == 0)
            return part.substr(b + 3);
    }
    return dn;
}

inline OpensslNames NamesOf(const Bytes& der, const std::string& work)
{
    std::string file = work + "/names.der";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    std::istringstream out(tqtest::CommandOutput(
        "openssl x509 -inform DER -noout -subject -issuer -nameopt utf8 -in " + file));
    OpensslNames n;
    for (std::string l; std::getline(out, l);)
    {
        if (l.rfind("subject=", 0) == 0)
            n.subject = l.substr(8);
        else if (l.rfind("issuer=", 0) == 0)
            n.issuer = l.substr(7);
    }
    n.subjectCN = CnOf(n.subject);
    n.issuerCN = CnOf(n.issuer);
    return n;
}

// The SM2 signature of DER signed data (the last SEQUENCE of two INTEGERs:
// its SignerInfo's) as `openssl asn1parse` finds it, written to out: false
// when it is not there.
inline bool Sm2SignatureOf(const std::string& p7, const std::string& out)
{
    std::istringstream lines(tqtest::CommandOutput("openssl asn1parse -inform DER -in " + p7));
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);)
        all.push_back(l);
    if (all.size() < 3 || all[all.size() - 3].find("cons: SEQUENCE") == std::string::npos ||
        all[all.size() - 1].find("prim: INTEGER") == std::string::npos)
        return false;
    const std::string& seq = all[all.size() - 3];
    const long offset = std::stol(seq.substr(0, seq.find(':')));
    tqtest::CommandOutput("openssl asn1parse -inform DER -in " + p7 + " -offset " +
                          std::to_string(offset) + " -out " + out + " -noout");
    return true;
}
}  // namespace bankkeys

#endif
