// A random walk of three processes on one key over the real chain: two
// PKCS#11 hosts of the staged module and a program on the token kernel that
// stands in for the key manager and the bank interface (P11TwoProcesses.h).
// Steps drawn from a seed create and destroy certificates and keys in any
// order (also right after a reset of the key's PIN state), copy them and set
// their attributes, renew certificates, make, erase, replace and take pairs
// out of their containers (as earlier builds' destroys did), sign, verify,
// decrypt, save and restore operations, search, and pull and plug the key
// back; the second host lists, destroys, makes and replaces pairs under the
// first one's operations. After every step a model of what the key holds is
// checked against the key's containers, its count of pairs (the card key
// indexes taken) and what the hosts list: no call answers CKR_OK for a change
// it did not make or for an object the key no longer holds, no signature or
// decryption of another pair is handed over, no container or pair is left
// that nothing lists, no index is lost.
//
// TQ_P11_WALK_SEED and TQ_P11_WALK_STEPS choose the walk (by default a new
// seed, printed, and 150 steps); TQ_P11_WALK_TRAIL how many lines of the last
// steps a failure shows (40).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "P11TwoProcesses.h"

using namespace p11two;

namespace
{
const char* const kLabels[] = {"wa", "wb", "wc", "wd"};

// Hex of a number without its leading zero bytes: the provider's and the
// kernel's forms of one value compare equal.
std::string Number(const std::string& hex)
{
    size_t i = 0;
    while (i + 2 < hex.size() && hex.compare(i, 2, "00") == 0)
        i += 2;
    return hex.substr(i);
}

// A pair on the key (in the container of its name) and its certificate.
struct Pair
{
    bool sm2 = false;
    std::string first, second;  // modulus and exponent, or X and Y
    std::string cert;           // DER hex, empty without
    bool publicGone = false;    // its public key destroyed: the private key alone stands
    bool exchange = false;      // generated as an exchange pair
    unsigned long since = 0;    // out of every container: the step it went out
};

// What a handle of the host was made for.
struct Obj
{
    std::string label;
    CK_ULONG cls = 0;
    bool sm2 = false;
    std::string first, second, cert;
};

std::vector<std::string> Handles(const std::string& list)
{
    std::vector<std::string> out;
    if (list == "-")
        return out;
    std::string cur;
    for (char c : list + ",")
        if (c == ',')
        {
            out.push_back(cur);
            cur.clear();
        }
        else
            cur += c;
    return out;
}

unsigned long EnvNumber(const char* name, unsigned long fallback)
{
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? std::stoul(v, nullptr, 0) : fallback;
}
}  // namespace

class ObjectsWalk : public ObjectsChain
{
protected:
    std::mt19937_64 m_rng;
    unsigned long m_seed = 0;
    unsigned long m_step = 0;
    std::string m_slot, m_hs, m_hs2;
    ktest::Worker* m_host = nullptr;
    std::unique_ptr<ktest::Worker> m_kernel;
    std::map<std::string, Pair> m_key;
    std::vector<Pair> m_out;  // pairs out of every container
    ktest::Worker* m_other = nullptr;
    unsigned long m_opened = 0;  // the step m_hs was opened at
    size_t m_basePairs = 0;
    std::map<std::string, Obj> m_objs;
    std::set<std::string> m_stale;  // handles that stand for nothing any more
    std::vector<std::string> m_trail;
    size_t m_trailKept = 40;  // TQ_P11_WALK_TRAIL lines of the steps shown on a failure
    std::map<std::string, int> m_done;
    bool m_failed = false;

    size_t Pick(size_t n) { return static_cast<size_t>(m_rng() % n); }
    bool Coin() { return (m_rng() & 1) != 0; }

    void Fail(const std::string& what)
    {
        if (m_failed)
            return;
        m_failed = true;
        std::string trail;
        for (const std::string& t : m_trail)
            trail += "\n  " + t;
        ADD_FAILURE() << "seed " << m_seed << " step " << m_step << ": " << what
                      << "\nlast steps:" << trail;
    }
    void Expect(bool ok, const std::string& what)
    {
        if (!ok)
            Fail(what);
    }
    std::string H(const std::string& line, int ms = 60000)
    {
        const std::string a = m_host->Ask(line, ms);
        Note("host " + line.substr(0, 80) + " -> " + a.substr(0, 60));
        return a;
    }
    std::string K(const std::string& line, int ms = 60000)
    {
        const std::string a = m_kernel->Ask(line, ms);
        Note("kernel " + line + " -> " + a.substr(0, 60));
        return a;
    }
    void Note(const std::string& t)
    {
        m_trail.push_back(std::to_string(m_step) + ": " + t);
        if (m_trail.size() > m_trailKept)
            m_trail.erase(m_trail.begin());
    }
    static std::string First(const std::string& a) { return ktest::words(a + " x").at(0); }

    static bool SamePair(const Pair& p, const Obj& o)
    {
        return p.sm2 == o.sm2 && Number(p.first) == Number(o.first) &&
               Number(p.second) == Number(o.second);
    }
    // The pair out of every container that the object names, or null.
    const Pair* OutPair(const Obj& o) const
    {
        if (!o.label.empty() || o.cls != CKO_PRIVATE_KEY)
            return nullptr;
        for (const Pair& p : m_out)
            if (SamePair(p, o))
                return &p;
        return nullptr;
    }
    bool Held(const Obj& o) const
    {
        if (o.label.empty())
            return OutPair(o) != nullptr;
        auto it = m_key.find(o.label);
        if (it == m_key.end())
            return false;
        if (o.cls != CKO_PRIVATE_KEY && it->second.publicGone)
            return false;
        if (o.cls == CKO_CERTIFICATE)
            return !it->second.cert.empty() && it->second.cert == o.cert;
        return it->second.sm2 == o.sm2 && Number(it->second.first) == Number(o.first) &&
               Number(it->second.second) == Number(o.second);
    }
    std::vector<std::string> Free() const
    {
        std::vector<std::string> out;
        for (const char* l : kLabels)
            if (m_key.count(l) == 0)
                out.push_back(l);
        return out;
    }
    std::vector<std::string> Taken() const
    {
        std::vector<std::string> out;
        for (const auto& k : m_key)
            out.push_back(k.first);
        return out;
    }
    // The handles of a class; half the time those the key still holds
    // alone, when there are any (the others pile up between reopens).
    std::vector<std::string> ObjsOf(CK_ULONG cls)
    {
        std::vector<std::string> all, held;
        for (const auto& o : m_objs)
            if (o.second.cls == cls)
            {
                all.push_back(o.first);
                if (Held(o.second))
                    held.push_back(o.first);
            }
        return !held.empty() && Coin() ? held : all;
    }
    // One of the handles that stand for nothing any more.
    std::string AStale()
    {
        return *std::next(m_stale.begin(), static_cast<long>(Pick(m_stale.size())));
    }
    static CK_ATTRIBUTE_TYPE FirstType(bool sm2) { return sm2 ? CKA_SM2_X : CKA_MODULUS; }
    static CK_ATTRIBUTE_TYPE SecondType(bool sm2) { return sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT; }
    std::string Get(const std::string& h, CK_ATTRIBUTE_TYPE t)
    {
        const std::vector<std::string> w =
            ktest::words(H("get " + m_hs + " " + h + " " + std::to_string(t)));
        return w.size() == 2 && w[0] == "0" ? w[1] : "";
    }
    // The kernel's view of a container's pair.
    bool KernelPair(const std::string& label, Pair* p)
    {
        const std::vector<std::string> w = ktest::words(K("public " + label));
        if (w.size() != 4 || w[0] != "0")
            return false;
        p->sm2 = w[1] == "2";
        p->first = w[2];
        p->second = w[3];
        return true;
    }

    // ---- the check after every step ----
    // The key every time; the host's listing one step in four (a search
    // drops what the key no longer holds, and the steps between should meet
    // such objects still listed).
    void Check()
    {
        if (m_failed)
            return;
        CheckKey();
        if (!m_failed && Pick(4) == 0)
            CheckListing();
    }
    void CheckKey()
    {
        // Every pair takes a card key index: the key holds as many as the
        // model (fewer free indexes than the model says is an index lost).
        const size_t pairs = ktest::words(Key(0).InfoValue("keypairs")).size();
        if (pairs != m_basePairs + m_key.size() + m_out.size())
            return Fail("the key holds " + std::to_string(pairs) + " pairs, the model " +
                        std::to_string(m_basePairs + m_key.size() + m_out.size()) + ": " +
                        Key(0).InfoValue("keypairs"));
        // The key's containers are the model's, each with its pair and
        // certificate.
        std::set<std::string> names;
        for (const std::string& c : ktest::words(K("containers")))
        {
            if (c == "-")
                continue;
            std::vector<std::string> f;
            std::stringstream in(c);
            for (std::string part; std::getline(in, part, ':');)
                f.push_back(part);
            if (f.size() != 3)
                return Fail("container entry " + c);
            names.insert(f[0]);
            auto it = m_key.find(f[0]);
            if (it == m_key.end())
                return Fail("a container the model does not hold: " + c);
            const bool certified = f[2] == "2" || f[2] == "5";
            Expect(f[1] == (it->second.sm2 ? "2" : "1"), "container type " + c);
            Expect(certified == !it->second.cert.empty(), "container status " + c);
        }
        for (const auto& k : m_key)
        {
            if (names.count(k.first) == 0)
                return Fail("container gone from the key: " + k.first);
            Pair p;
            if (!KernelPair(k.first, &p))
                return Fail("no pair in container " + k.first);
            Expect(p.sm2 == k.second.sm2 && Number(p.first) == Number(k.second.first) &&
                       Number(p.second) == Number(k.second.second),
                   "the pair of " + k.first + " is another");
            if (!k.second.cert.empty())
                Expect(K("readcert " + k.first) == "0 " + k.second.cert,
                       "the certificate of " + k.first);
        }
    }
    // The host lists exactly the handles of what the key holds.
    void CheckListing()
    {
        const std::vector<std::string> found = ktest::words(H("find " + m_hs));
        if (found.size() != 2 || found[0] != "0")
            return Fail("search: " + (found.empty() ? std::string("?") : found[0]));
        std::set<std::string> listed;
        for (const std::string& h : Handles(found[1]))
        {
            if (!listed.insert(h).second)
                return Fail("listed twice: " + h);
            auto it = m_objs.find(h);
            if (it == m_objs.end())
                return Fail("a handle the host never got: " + h);
            if (!Held(it->second))
                return Fail("listed, but the key no longer holds it: " + h);
        }
        for (const auto& o : m_objs)
            if (Held(o.second) && listed.count(o.first) == 0)
                return Fail("held but not listed: " + o.first);
    }

    // A new session: it lists each thing the key holds once, a pair's two
    // keys and its certificate; what it lists takes the place of what the
    // host knew.
    void Reopen()
    {
        const std::string a = H("open " + m_slot);
        if (First(a) != "0")
            return Fail("open: " + a);
        if (!m_hs2.empty())
            H("close " + m_hs2);
        m_hs2 = m_hs;
        m_hs = ktest::words(a).at(1);
        m_opened = m_step;
        Register();
    }
    void Register()
    {
        const std::vector<std::string> found = ktest::words(H("find " + m_hs));
        if (found.size() != 2 || found[0] != "0")
            return Fail("search after open");
        std::map<std::string, Obj> now;
        std::map<std::string, int> things;
        for (const std::string& h : Handles(found[1]))
        {
            Obj o;
            const std::string cls = Get(h, CKA_CLASS), label = Get(h, CKA_LABEL);
            const std::vector<unsigned char> l = tqtest::fromHex(label);
            o.label.assign(l.begin(), l.end());
            if (cls == "0100000000000000")
            {
                o.cls = CKO_CERTIFICATE;
                o.cert = Get(h, CKA_VALUE);
            }
            else
            {
                o.cls = cls == "0200000000000000" ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
                o.sm2 = Get(h, CKA_KEY_TYPE) == "0100010000000000";
                o.first = Get(h, FirstType(o.sm2));
                o.second = Get(h, SecondType(o.sm2));
            }
            if (!Held(o))
                return Fail("a new session lists what the key does not hold: " + h + " " + o.label);
            auto old = m_objs.find(h);
            if (old != m_objs.end() &&
                (old->second.cls != o.cls || Number(old->second.first) != Number(o.first) ||
                 old->second.cert != o.cert))
                return Fail("a handle that stands for another thing now: " + h);
            ++things[o.label + ":" + std::to_string(o.cls) +
                     (o.label.empty() ? Number(o.first) : "")];
            now[h] = o;
        }
        for (const Pair& p : m_out)
            if (things.count(":" + std::to_string(CKO_PRIVATE_KEY) + Number(p.first)) == 0)
                return Fail("a new session does not list a pair out of its container");
        for (const auto& t : things)
            if (t.second != 1)
                return Fail("listed " + std::to_string(t.second) + " times: " + t.first);
        for (const auto& k : m_key)
            for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE})
                if ((cls != CKO_CERTIFICATE || !k.second.cert.empty()) &&
                    (cls == CKO_PRIVATE_KEY || !k.second.publicGone) &&
                    things.count(k.first + ":" + std::to_string(cls)) == 0)
                    return Fail("a new session does not list " + k.first + " class " +
                                std::to_string(cls));
        for (const auto& o : m_objs)
            if (now.count(o.first) == 0)
                m_stale.insert(o.first);
        m_objs = now;
    }

    // ---- the host's steps ----
    void Generate()
    {
        const std::string label = kLabels[Pick(4)];
        const bool sm2 = Coin();
        // A taken label in the role of its pair (one of the other role and
        // algorithm would go in beside it).
        const bool exchange = m_key.count(label) != 0 ? m_key[label].exchange : Coin();
        const std::string alg = sm2 ? "sm2 " : "rsa ";
        const std::vector<std::string> w =
            ktest::words(H(exchange ? "genx " + m_hs + " " + alg + label
                                    : "gen " + m_hs + " " + alg + label + " 1"));
        if (m_key.count(label) != 0)
            return Expect(w.size() == 3 && w[0] == "d1", "a second pair of " + label);
        if (w.size() != 3 || w[0] != "0")
            return Fail("generation of " + label);
        Obj o;
        o.label = label;
        o.sm2 = sm2;
        o.first = Get(w[1], FirstType(sm2));
        o.second = Get(w[1], SecondType(sm2));
        o.cls = CKO_PUBLIC_KEY;
        m_objs[w[1]] = o;
        o.cls = CKO_PRIVATE_KEY;
        m_objs[w[2]] = o;
        m_key[label] = {sm2, o.first, o.second, ""};
        m_key[label].exchange = exchange;
    }
    void Import()
    {
        const std::string label = kLabels[Pick(4)];
        // A written private key goes into the signature role: beside an
        // exchange pair of its algorithm it would be a second pair of the
        // label, which the model does not follow; one of the other algorithm
        // is refused.
        const bool sm2 =
            m_key.count(label) != 0 && m_key[label].exchange ? !m_key[label].sm2 : Coin();
        const bool withPublic = Pick(3) != 0;
        const std::vector<std::string> w =
            ktest::words(H("import " + m_hs + " " + (sm2 ? "sm2 " : "rsa ") + label));
        if (m_key.count(label) != 0)
            return Expect(!w.empty() && w[0] == "d1", "a second pair written for " + label);
        if (w.size() != 4 || w[0] != "0")
            return Fail("import of " + label);
        Obj o;
        o.label = label;
        o.sm2 = sm2;
        o.first = w[2];
        o.second = w[3];
        o.cls = CKO_PRIVATE_KEY;
        m_objs[w[1]] = o;
        m_key[label] = {sm2, o.first, o.second, ""};
        if (!withPublic)
            return;
        const std::vector<std::string> p =
            ktest::words(H("pubkey " + m_hs + " " + (sm2 ? "sm2 " : "rsa ") + o.first + " " +
                           o.second + " 1 " + label));
        if (p.size() != 2 || p[0] != "0")
            return Fail("the public key of " + label);
        o.cls = CKO_PUBLIC_KEY;
        m_objs[p[1]] = o;
    }
    // The key's PIN state reset (no try spent), then a write of the host,
    // still logged in: it sends the PIN cached at its login, on the full
    // count of tries, and writes as it would have.
    void ResetThenWrite()
    {
        ASSERT_EQ(0u, Key(0).Control("reset").rfind("ok", 0));
        if (Coin())
            Generate();
        else
            Import();
        Expect(Key(0).InfoValue("security") == "3", "the login's cached PIN after a reset");
        Expect(Key(0).InfoValue("userpin").substr(0, 4) == "0A0A", "no try spent");
    }
    void LonePublicKey()
    {
        std::string values;
        const bool sm2 = Coin();
        if (sm2)
        {
            const pkref::Sm2Parts e = pkref::PartsOfSm2(pkref::Sm2Generate().get());
            values = "sm2 " + tqtest::toHex(e.x) + " " + tqtest::toHex(e.y);
        }
        else
        {
            const pkref::RsaParts r = pkref::PartsOf(pkref::RsaGenerate(1024).get());
            values = "rsa " + tqtest::toHex(r.n) + " " + tqtest::toHex(r.e);
        }
        const std::string label = kLabels[Pick(4)];
        Expect(H("pubkey " + m_hs + " " + values + " 1 " + label) == "6 0",
               "a token public key without its pair");
    }
    void Certificate()
    {
        const std::vector<std::string> taken = Taken();
        if (taken.empty())
            return;
        const std::string label = taken[Pick(taken.size())];
        const std::vector<std::string> issued =
            ktest::words(K("issue " + label + " host" + std::to_string(m_step)));
        if (issued.size() != 2 || issued[0] != "0")
            return Fail("issue for " + label);
        // The host finds the certificate's key among what it lists.
        bool listed = false;
        for (const auto& o : m_objs)
            listed |= o.second.cls == CKO_PUBLIC_KEY && o.second.label == label && Held(o.second);
        const std::vector<std::string> w =
            ktest::words(H("cert " + m_hs + " " + issued[1] + " " + label));
        if (!listed)
            return Expect(!w.empty() && w[0] != "0", "a certificate of a key not listed");
        if (w.size() != 2 || w[0] != "0")
            return Fail("certificate of " + label);
        Obj o;
        o.label = label;
        o.cls = CKO_CERTIFICATE;
        o.cert = issued[1];
        m_objs[w[1]] = o;
        m_key[label].cert = issued[1];
    }
    void Destroy()
    {
        std::vector<std::string> all;
        for (const auto& o : m_objs)
            all.push_back(o.first);
        if (!m_stale.empty() && Pick(5) == 0)
            all.push_back(AStale());
        if (all.empty())
            return;
        const std::string h = all[Pick(all.size())];
        auto it = m_objs.find(h);
        const std::string a = H("destroy " + m_hs + " " + h);
        if (it == m_objs.end())
            return Expect(a == "82", "destroy of a handle that stands for nothing: " + a);
        const Obj o = it->second;
        if (!Held(o))
        {
            // Erases nothing; the thing is gone (done) or another stands
            // in its place (refused).
            Expect(a == "0" || a == "82", "destroy of what the key no longer holds: " + a);
            ++m_done[a == "0" ? "destroy gone 0" : "destroy not held 82"];
        }
        else
        {
            if (a != "0")
                return Fail("destroy of what the key holds: " + a);
            // The private key takes its pair and container; a certificate
            // goes alone, a public key with its certificate, the pair
            // staying with its private key.
            if (o.label.empty())
                EraseOut(o);
            else if (o.cls == CKO_PRIVATE_KEY)
                m_key.erase(o.label);
            else
            {
                m_key[o.label].cert.clear();
                m_key[o.label].publicGone |= o.cls == CKO_PUBLIC_KEY;
            }
        }
        m_objs.erase(h);
        m_stale.insert(h);
    }
    void EraseOut(const Obj& o)
    {
        for (auto it = m_out.begin(); it != m_out.end(); ++it)
            if (SamePair(*it, o))
            {
                m_out.erase(it);
                ++m_done["a pair out of its container destroyed"];
                return;
            }
    }
    // The signature checked by a session public key of the model's values.
    bool Verifies(const Obj& o, CK_MECHANISM_TYPE mech, const std::string& sig)
    {
        const std::vector<std::string> p =
            ktest::words(H("pubkey " + m_hs + " " + (o.sm2 ? "sm2 " : "rsa ") + o.first + " " +
                           o.second + " 0 check"));
        if (p.size() != 2 || p[0] != "0")
            return false;
        const bool ok = H("vinit " + m_hs + " " + p[1] + " " + std::to_string(mech)) == "0" &&
                        H("vone " + m_hs + " " + sig) == "0";
        H("destroy " + m_hs + " " + p[1]);
        return ok;
    }
    // A step of the kernel's that changes the pair of a label under a
    // running operation.
    void Meddle(const std::string& label)
    {
        switch (Pick(6))
        {
            case 4:
                if (m_key.count(label) != 0)
                    return OtherReplace(label);
                return;
            case 5:
                if (m_key.count(label) != 0)
                    return KernelDrop(label);
                return;
            case 0:
                if (m_key.count(label) != 0)
                    return KernelReplace(label);
                return KernelPair(label);
            case 1:
                if (m_key.count(label) != 0)
                    return KernelErase(label);
                return;
            case 2:
                if (m_key.count(label) != 0)
                    return KernelCertify(label);
                return;
            default:
                return;
        }
    }
    // The key still has the pair a private key object stood for, out of
    // every container now.
    bool PairOut(const Obj& o) const
    {
        if (o.cls != CKO_PRIVATE_KEY)
            return false;
        for (const Pair& p : m_out)
            if (SamePair(p, o))
                return true;
        return false;
    }
    // The end of a signing: a signature of the model's pair, or refused
    // (CKR_KEY_HANDLE_INVALID) when the key holds that pair no more. A pair
    // that went out of its container meanwhile may still make the signature
    // the start checked.
    void SignatureEnd(const std::string& answer, const Obj& o, CK_MECHANISM_TYPE mech,
                      const std::string& what)
    {
        const std::vector<std::string> w = ktest::words(answer);
        if (!Held(o) && !(PairOut(o) && answer != "60 -"))
        {
            ++m_done["signing refused at its end"];
            return Expect(answer == "60 -",
                          what + " of a pair the key no longer holds: " + answer.substr(0, 20));
        }
        if (!Held(o))
            ++m_done["signed by a pair gone out of its container"];
        if (w.size() != 2 || w[0] != "0")
            return Fail(what + ": " + answer.substr(0, 20));
        Expect(Verifies(o, mech, w[1]), what + ": a signature the pair does not verify");
        ++m_done["signed"];
    }
    // A signing's start refused: the key no longer holds the pair, or it is
    // a pair out of every container (listed to be destroyed, it signs
    // nothing).
    bool StartRefused(const Obj& o, const std::string& a) const
    {
        if (!Held(o))
            return a == "60";
        return o.label.empty() && a == "68";
    }
    void Sign()
    {
        std::vector<std::string> keys = ObjsOf(CKO_PRIVATE_KEY);
        if (!m_stale.empty() && Pick(5) == 0)
            keys.push_back(AStale());
        if (keys.empty())
            return;
        const std::string h = keys[Pick(keys.size())];
        auto it = m_objs.find(h);
        if (it == m_objs.end())
        {
            const std::string a = H("sinit " + m_hs + " " + h + " " + std::to_string(CKM_RSA_PKCS));
            return Expect(a == "60", "signing with a handle that stands for nothing: " + a);
        }
        const Obj o = it->second;
        const int form = static_cast<int>(Pick(o.sm2 ? 1 : 3));
        const CK_MECHANISM_TYPE mech =
            o.sm2 ? CKM_SM2_SIGN : (form == 2 ? CKM_RSA_PKCS : CKM_SHA256_RSA_PKCS);
        const std::string a = H("sinit " + m_hs + " " + h + " " + std::to_string(mech));
        if (a != "0")
        {
            ++m_done["signing refused at its start"];
            return Expect(StartRefused(o, a), "signature's start: " + a);
        }
        if (form == 1)
            Expect(H("supd " + m_hs) == "0", "signature's part");
        if (Pick(3) == 0)
            Meddle(o.label);
        SignatureEnd(H(std::string(form == 1 ? "sfin " : "sone ") + m_hs), o, mech,
                     form == 1 ? "signature in parts" : "signature");
    }
    // A signing saved in one session and restored into the other.
    void SaveRestore()
    {
        const std::vector<std::string> keys = ObjsOf(CKO_PRIVATE_KEY);
        if (keys.empty() || m_hs2.empty())
            return;
        const std::string h = keys[Pick(keys.size())];
        const Obj o = m_objs[h];
        const CK_MECHANISM_TYPE mech = o.sm2 ? CKM_SM2_SIGN : CKM_RSA_PKCS;
        const std::string a = H("sinit " + m_hs2 + " " + h + " " + std::to_string(mech));
        if (a != "0")
            return Expect(StartRefused(o, a), "saved signature's start: " + a);
        const std::vector<std::string> st = ktest::words(H("getstate " + m_hs2));
        if (st.size() != 2 || st[0] != "0")
            return Fail("state not saved");
        SignatureEnd(H("sone " + m_hs2), o, mech, "the saved session's signature");
        if (Coin())
            Meddle(o.label);
        const std::string r = H("setstate " + m_hs + " " + st[1] + " 0 " + h);
        if (!Held(o))
        {
            ++m_done["restore refused"];
            Expect(r == "60", "restored with a pair the key no longer holds: " + r);
            Expect(H("sone " + m_hs) == "91 -", "a refused state left an operation");
            return;
        }
        if (r != "0")
            return Fail("restore: " + r);
        ++m_done["restored"];
        if (Pick(3) == 0)
            Meddle(o.label);
        SignatureEnd(H("sone " + m_hs), o, mech, "the restored signature");
    }
    // A verification with a token public key: of a signature its pair made
    // (by its private key, in the other session) when the host holds both,
    // else of bytes no key signed; refused for a pair the key no longer
    // holds.
    void Verify()
    {
        std::vector<std::string> keys = ObjsOf(CKO_PUBLIC_KEY);
        if (!m_stale.empty() && Pick(5) == 0)
            keys.push_back(AStale());
        if (keys.empty() || m_hs2.empty())
            return;
        const std::string h = keys[Pick(keys.size())];
        auto it = m_objs.find(h);
        const CK_MECHANISM_TYPE mech =
            it != m_objs.end() && it->second.sm2 ? CKM_SM2_SIGN : CKM_SHA256_RSA_PKCS;
        std::string sig;
        if (it != m_objs.end() && Held(it->second))
            for (const auto& o : m_objs)
                if (sig.empty() && o.second.cls == CKO_PRIVATE_KEY &&
                    o.second.label == it->second.label && Held(o.second))
                {
                    const std::string a =
                        H("sinit " + m_hs2 + " " + o.first + " " + std::to_string(mech));
                    const std::vector<std::string> w = ktest::words(H("sone " + m_hs2));
                    if (a != "0" || w.size() != 2 || w[0] != "0")
                        return Fail("the signature to verify: " + a);
                    sig = w[1];
                }
        const bool made = !sig.empty();
        if (!made)
            sig = std::string(it != m_objs.end() && it->second.sm2 ? 140 : 256, '1');
        if (it != m_objs.end() && Pick(4) == 0)
            Meddle(it->second.label);
        const std::string a = H("vinit " + m_hs + " " + h + " " + std::to_string(mech));
        if (it == m_objs.end() || !Held(it->second))
        {
            ++m_done["verification refused"];
            return Expect(a == "60", "verification with a key the key no longer holds: " + a);
        }
        if (a != "0")
            return Fail("verification's start: " + a);
        const std::string v = H("vone " + m_hs + " " + sig);
        if (made)
        {
            ++m_done["verified"];
            return Expect(v == "0", "a signature of the pair does not verify: " + v);
        }
        Expect(v == "c0" || v == "c1", "bytes no key signed: " + v);
    }
    void Search()
    {
        if (Coin())
            return CheckListing();
        const std::string label = kLabels[Pick(4)];
        const std::vector<std::string> w = ktest::words(H("find " + m_hs + " " + label));
        if (w.size() != 2 || w[0] != "0")
            return Fail("search of a label");
        for (const std::string& h : Handles(w[1]))
        {
            auto it = m_objs.find(h);
            Expect(it != m_objs.end() && it->second.label == label && Held(it->second),
                   "a search of " + label + " lists " + h);
        }
    }
    void PullAndPlug()
    {
        ASSERT_EQ(0u, Key(0).Control("unplug").rfind("ok", 0));
        // A search that asks the key nothing lists what it listed.
        const std::string whileOut = First(H("find " + m_hs));
        Expect(whileOut == "32" || whileOut == "0", "a search of a pulled key: " + whileOut);
        ++m_done["search while pulled " + whileOut];
        ASSERT_EQ(0u, Key(0).Control("plug").rfind("ok", 0));
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        BindKernel();
        std::string opened;
        for (int i = 0; i < 50 && First(opened) != "0"; ++i, tqtest::SleepMs(200))
            opened = H("open " + m_slot);
        if (First(opened) != "0")
            return Fail("open after the key came back: " + opened);
        Expect(First(H("find " + m_hs)) == "b3", "an old session after the key came back");
        m_hs2.clear();
        m_hs = ktest::words(opened).at(1);
        Register();
        ++m_done["pulled"];
    }

    // A decryption with a private key: of what its key object's public
    // values encrypted; refused at its start for a pair the key no longer
    // holds (a key that does not decrypt: CKR_KEY_FUNCTION_NOT_PERMITTED),
    // and at its end once another process replaced or removed the pair
    // under it.
    void Decrypt()
    {
        std::vector<std::string> keys = ObjsOf(CKO_PRIVATE_KEY);
        if (!m_stale.empty() && Pick(5) == 0)
            keys.push_back(AStale());
        if (keys.empty())
            return;
        const std::string h = keys[Pick(keys.size())];
        auto it = m_objs.find(h);
        if (it == m_objs.end())
        {
            const std::string a = H("dinit " + m_hs + " " + h + " " + std::to_string(CKM_RSA_PKCS));
            return Expect(a == "60", "decryption with a handle that stands for nothing: " + a);
        }
        const Obj o = it->second;
        const CK_MECHANISM_TYPE mech = o.sm2 ? CKM_SM2 : (Coin() ? CKM_RSA_PKCS : CKM_RSA_X_509);
        const std::string decrypts = Get(h, CKA_DECRYPT);
        const std::vector<std::string> c =
            ktest::words(H("encfor " + m_hs + " " + h + " " + std::to_string(mech)));
        if (c.size() != 2 || c[0] != "0")
        {
            // A handle the host's searches dropped already.
            ++m_done["decryption of a dropped handle"];
            return Expect(!Held(o) && !c.empty() && c[0] == "82",
                          "encryption for a key object: " + (c.empty() ? "?" : c[0]));
        }
        const std::string a = H("dinit " + m_hs + " " + h + " " + std::to_string(mech));
        if (!Held(o))
        {
            ++m_done["decryption refused at its start"];
            return Expect(a == "60", "decryption's start with what the key no longer holds: " + a);
        }
        if (decrypts != "01")
        {
            ++m_done["decryption not permitted"];
            return Expect(a == "68", "decryption with a key that does not decrypt: " + a);
        }
        if (a != "0")
            return Fail("decryption's start: " + a);
        if (Pick(3) == 0)
            Meddle(o.label);
        const std::string r = H("dec " + m_hs + " " + c[1]);
        if (!Held(o) && !(PairOut(o) && r != "60 -"))
        {
            ++m_done["decryption refused at its end"];
            return Expect(r == "60 -",
                          "decryption by a pair the key no longer holds: " + r.substr(0, 20));
        }
        const std::string plain = tqtest::toHex(std::vector<unsigned char>(kData, kData + 20));
        const std::vector<std::string> d = ktest::words(r);
        Expect(d.size() == 2 && d[0] == "0" && d[1].size() >= plain.size() &&
                   d[1].compare(d[1].size() - plain.size(), plain.size(), plain) == 0,
               "a decryption that is not the message: " + r.substr(0, 40));
        ++m_done["decrypted"];
    }
    // C_CopyObject of a token object: a token copy, or a session copy of a
    // private key, is refused with nothing made; a session copy of a public
    // key or certificate is a session object of its values (destroyed here).
    void Copy()
    {
        std::vector<std::string> all;
        for (const auto& o : m_objs)
            all.push_back(o.first);
        if (!m_stale.empty() && Pick(5) == 0)
            all.push_back(AStale());
        if (all.empty())
            return;
        const std::string h = all[Pick(all.size())];
        auto it = m_objs.find(h);
        const bool token = Coin();
        const std::vector<std::string> w = ktest::words(
            H("copy " + m_hs + " " + h + (token ? " 1 cp" + std::to_string(m_step) : " 0")));
        if (w.size() != 2)
            return Fail("copy: ?");
        if (it == m_objs.end())
            return Expect(w[0] == "82", "a copy of a handle that stands for nothing: " + w[0]);
        const bool refused = token || it->second.cls == CKO_PRIVATE_KEY;
        if (w[0] == "82")
        {
            ++m_done["copy of a dropped handle"];
            return Expect(!Held(it->second), "a copy of what the key holds: 82");
        }
        if (refused)
        {
            ++m_done["copy refused"];
            return Expect(w[0] == "d1", "a copy that would stand for the key's object: " + w[0]);
        }
        if (w[0] != "0")
            return Fail("a session copy: " + w[0]);
        ++m_done["session copy"];
        Expect(H("destroy " + m_hs + " " + w[1]) == "0", "the session copy's destroy");
    }
    // C_SetAttributeValue of CKA_ID: done for what the key holds (refused for
    // a pair out of every container, whose object cannot change), refused for
    // what it no longer holds, whose handle goes.
    void SetAttribute()
    {
        std::vector<std::string> all;
        for (const auto& o : m_objs)
            all.push_back(o.first);
        if (!m_stale.empty() && Pick(5) == 0)
            all.push_back(AStale());
        if (all.empty())
            return;
        const std::string h = all[Pick(all.size())];
        auto it = m_objs.find(h);
        const std::string a = H("setid " + m_hs + " " + h + " 5749" + std::to_string(m_step % 10));
        if (it == m_objs.end())
            return Expect(a == "82", "a change of a handle that stands for nothing: " + a);
        const Obj o = it->second;
        if (!Held(o))
        {
            ++m_done["attribute of what is gone"];
            Expect(a == "82", "a change of what the key no longer holds: " + a);
            m_objs.erase(h);
            m_stale.insert(h);
            return;
        }
        ++m_done[o.label.empty() ? "attribute of a pair out refused" : "attribute set"];
        Expect(a == (o.label.empty() ? "10" : "0"), "a change of what the key holds: " + a);
    }

    // ---- the second host's steps (each in a session of its own, which
    // reads the key anew) ----
    std::string OtherOpen()
    {
        const std::string a = m_other->Ask("open " + m_slot, 60000);
        Note("other open -> " + a);
        return First(a) == "0" ? ktest::words(a).at(1) : "";
    }
    std::string O(const std::string& line)
    {
        const std::string a = m_other->Ask(line, 60000);
        Note("other " + line.substr(0, 80) + " -> " + a.substr(0, 60));
        return a;
    }
    // Its listing: each thing the key holds once.
    void OtherList()
    {
        const std::string os = OtherOpen();
        if (os.empty())
            return Fail("the other host's open");
        const std::vector<std::string> found = ktest::words(O("find " + os));
        if (found.size() != 2 || found[0] != "0")
            return Fail("the other host's search");
        std::map<std::string, int> things;
        for (const std::string& h : Handles(found[1]))
        {
            const std::vector<std::string> c = ktest::words(O("get " + os + " " + h + " 0"));
            const std::vector<std::string> l = ktest::words(O("get " + os + " " + h + " 3"));
            const std::vector<unsigned char> lb =
                tqtest::fromHex(l.size() == 2 ? l[1] : std::string());
            std::string key =
                std::string(lb.begin(), lb.end()) + ":" + (c.size() == 2 ? c[1] : "?");
            if (lb.empty())
            {
                std::vector<std::string> f = ktest::words(O("get " + os + " " + h + " 0x120"));
                if (f.size() != 2)
                    f = ktest::words(O("get " + os + " " + h + " " + std::to_string(CKA_SM2_X)));
                key += Number(f.size() == 2 ? f[1] : "");
            }
            ++things[key];
        }
        std::map<std::string, int> want;
        for (const auto& k : m_key)
        {
            ++want[k.first + ":0300000000000000"];
            if (!k.second.publicGone)
                ++want[k.first + ":0200000000000000"];
            if (!k.second.cert.empty() && !k.second.publicGone)
                ++want[k.first + ":0100000000000000"];
        }
        for (const Pair& p : m_out)
            ++want[":0300000000000000" + Number(p.first)];
        O("close " + os);
        ++m_done["the other host's listing"];
        Expect(things == want, "the other host lists another set of things");
    }
    // Its destroy of one of a label's objects.
    void OtherDestroy()
    {
        const std::vector<std::string> taken = Taken();
        if (taken.empty())
            return;
        const std::string label = taken[Pick(taken.size())];
        const CK_ULONG cls = Pick(3) + 1;  // certificate, public key, private key
        const std::string os = OtherOpen();
        if (os.empty())
            return Fail("the other host's open");
        const std::string found =
            ktest::words(O("findcls " + os + " " + std::to_string(cls) + " " + label) + " -").at(1);
        const Pair& p = m_key[label];
        const bool listed = cls == 3 || (!p.publicGone && (cls == 2 || !p.cert.empty()));
        if (!listed)
        {
            O("close " + os);
            return Expect(found == "-", "the other host lists what the key does not hold");
        }
        if (found == "-" || found.find(',') != std::string::npos)
        {
            O("close " + os);
            return Fail("the other host's object of " + label + ": " + found);
        }
        const std::string a = O("destroy " + os + " " + found);
        O("close " + os);
        if (a != "0")
            return Fail("the other host's destroy: " + a);
        ++m_done["the other host's destroy"];
        if (cls == 3)
            m_key.erase(label);
        else
        {
            m_key[label].cert.clear();
            m_key[label].publicGone |= cls == 2;
        }
    }
    // Its new pair for a free label.
    void OtherGenerate(const std::string& label, const std::string& os)
    {
        const bool sm2 = Coin();
        const std::vector<std::string> w =
            ktest::words(O("genx " + os + " " + (sm2 ? "sm2 " : "rsa ") + label));
        if (w.size() != 3 || w[0] != "0")
            return Fail("the other host's generation of " + label);
        Pair p;
        p.sm2 = sm2;
        p.exchange = true;
        const std::vector<std::string> f =
            ktest::words(O("get " + os + " " + w[2] + " " + std::to_string(FirstType(sm2))));
        const std::vector<std::string> g =
            ktest::words(O("get " + os + " " + w[2] + " " + std::to_string(SecondType(sm2))));
        if (f.size() != 2 || g.size() != 2)
            return Fail("the other host's new pair unread");
        p.first = f[1];
        p.second = g[1];
        m_key[label] = p;
    }
    // Its replacement of a label's pair: the private key destroyed, an
    // exchange pair generated under the same label.
    void OtherReplace(const std::string& label)
    {
        const std::string os = OtherOpen();
        if (os.empty())
            return Fail("the other host's open");
        const std::string found = ktest::words(O("findcls " + os + " 3 " + label) + " -").at(1);
        if (found == "-" || found.find(',') != std::string::npos ||
            O("destroy " + os + " " + found) != "0")
        {
            O("close " + os);
            return Fail("the other host's destroy of " + label + "'s private key: " + found);
        }
        m_key.erase(label);
        OtherGenerate(label, os);
        O("close " + os);
        ++m_done["the other host's replacement"];
    }
    void OtherStep()
    {
        const std::vector<std::string> taken = Taken(), free = Free();
        switch (Pick(4))
        {
            case 0:
                return OtherList();
            case 1:
                return OtherDestroy();
            case 2:
                if (!taken.empty())
                    return OtherReplace(taken[Pick(taken.size())]);
                return;
            default:
                if (!free.empty())
                {
                    const std::string os = OtherOpen();
                    if (os.empty())
                        return Fail("the other host's open");
                    OtherGenerate(free[Pick(free.size())], os);
                    O("close " + os);
                }
                return;
        }
    }

    // ---- the kernel's steps ----
    void BindKernel()
    {
        m_kernel.reset(new ktest::Worker(KernelWork));
        std::string bound;
        for (int i = 0; i < 50 && bound != "0"; ++i, tqtest::SleepMs(100))
            bound = m_kernel->Ask("bind", 30000);
        ASSERT_EQ("0", bound);
    }
    void KernelPair(const std::string& label)
    {
        const bool sm2 = Coin();
        const std::string a = K("pair " + label + (sm2 ? " sm2" : ""));
        if (First(a) != "0")
            return Fail("the kernel's pair " + label + ": " + a);
        Pair p;
        if (!KernelPair(label, &p))
            return Fail("the kernel's new pair unread");
        m_key[label] = p;
    }
    void KernelErase(const std::string& label)
    {
        const std::string a = K("erase " + label);
        if (First(a) != "0")
            return Fail("the kernel's erase " + label + ": " + a);
        m_key.erase(label);
    }
    // The pair's index out of its container, the pair left on the key, as
    // earlier builds' destroys of a certificate or public key left it.
    void KernelDrop(const std::string& label)
    {
        const std::string a = K("drop " + label);
        if (First(a) != "0")
            return Fail("the kernel's drop " + label + ": " + a);
        Pair p = m_key[label];
        p.cert.clear();
        p.publicGone = false;
        p.since = m_step;
        m_out.push_back(p);
        m_key.erase(label);
        ++m_done["a pair out of its container"];
    }
    void KernelReplace(const std::string& label)
    {
        KernelErase(label);
        if (!m_failed)
            KernelPair(label);
    }
    void KernelCertify(const std::string& label)
    {
        const std::vector<std::string> w =
            ktest::words(K("certify " + label + " bank" + std::to_string(m_step)));
        if (w.size() != 2 || w[0] != "0")
            return Fail("the kernel's certificate of " + label);
        m_key[label].cert = w[1];
    }
    void KernelStep()
    {
        const std::vector<std::string> taken = Taken(), free = Free();
        switch (Pick(5))
        {
            case 4:
                if (!taken.empty())
                    return KernelDrop(taken[Pick(taken.size())]);
                return;
            case 0:
                if (!free.empty())
                    return KernelPair(free[Pick(free.size())]);
                return;
            case 1:
                if (!taken.empty())
                    return KernelErase(taken[Pick(taken.size())]);
                return;
            case 2:
                if (!taken.empty())
                    return KernelReplace(taken[Pick(taken.size())]);
                return;
            default:
                if (!taken.empty())
                    return KernelCertify(taken[Pick(taken.size())]);
                return;
        }
    }

    void Walk()
    {
        m_seed = EnvNumber("TQ_P11_WALK_SEED", static_cast<unsigned long>(time(nullptr)));
        const unsigned long steps = EnvNumber("TQ_P11_WALK_STEPS", 150);
        m_trailKept = EnvNumber("TQ_P11_WALK_TRAIL", 40);
        std::cout << "walk seed " << m_seed << ", " << steps << " steps\n";
        m_rng.seed(m_seed);
        m_slot = std::to_string(m_slots[0]);
        m_host = &Host();
        m_other = &Host();
        ASSERT_EQ("0", m_host->Ask("init"));
        ASSERT_EQ("0", m_other->Ask("init"));
        BindKernel();
        m_basePairs = ktest::words(Key(0).InfoValue("keypairs")).size();
        Reopen();
        Reopen();
        const struct
        {
            const char* name;
            int weight;
            void (ObjectsWalk::*step)();
        } kinds[] = {{"generate", 8, &ObjectsWalk::Generate},
                     {"import", 5, &ObjectsWalk::Import},
                     {"reset, then a write", 2, &ObjectsWalk::ResetThenWrite},
                     {"lone public key", 2, &ObjectsWalk::LonePublicKey},
                     {"certificate", 6, &ObjectsWalk::Certificate},
                     {"destroy", 9, &ObjectsWalk::Destroy},
                     {"sign", 14, &ObjectsWalk::Sign},
                     {"verify", 5, &ObjectsWalk::Verify},
                     {"save and restore", 6, &ObjectsWalk::SaveRestore},
                     {"search", 4, &ObjectsWalk::Search},
                     {"reopen", 6, &ObjectsWalk::Reopen},
                     {"decrypt", 8, &ObjectsWalk::Decrypt},
                     {"copy", 4, &ObjectsWalk::Copy},
                     {"set attribute", 4, &ObjectsWalk::SetAttribute},
                     {"other host", 8, &ObjectsWalk::OtherStep},
                     {"kernel", 20, &ObjectsWalk::KernelStep},
                     {"pull and plug", 1, &ObjectsWalk::PullAndPlug}};
        int total = 0;
        for (const auto& k : kinds)
            total += k.weight;
        for (m_step = 1; m_step <= steps && !m_failed && !HasFatalFailure(); ++m_step)
        {
            int r = static_cast<int>(Pick(static_cast<size_t>(total)));
            for (const auto& k : kinds)
            {
                if (r < k.weight)
                {
                    Note(std::string("-- ") + k.name);
                    (this->*k.step)();
                    ++m_done[k.name];
                    break;
                }
                r -= k.weight;
            }
            Check();
        }
        std::cout << "walk seed " << m_seed << ": " << (m_step - 1) << " steps";
        for (const auto& d : m_done)
            std::cout << ", " << d.first << " " << d.second;
        std::cout << "\n";
        EXPECT_EQ("0", m_host->Ask("fin"));
        EXPECT_EQ("0", m_other->Ask("fin"));
    }
};

TEST_F(ObjectsWalk, TwoProcessesOnOneKeyKeepToWhatTheKeyHolds)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"ow01", kChanged}});
    Walk();
}
