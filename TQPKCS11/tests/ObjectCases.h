// The object calls of a PKCS#11 module through its function list, as a table
// of cases: each runs a few calls on one slot and answers what it saw in one
// line, which the table holds next to it. The same table runs in process
// (the module's objects over a slot table of the test's own) and over the
// real chain (the staged module in a host process, with the key's login).
#ifndef TQ_P11_OBJECT_CASES_H
#define TQ_P11_OBJECT_CASES_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "P11Templates.h"

namespace p11test
{
// The object calls are wrapped so that each one answers a short text, either the return code in
// hex or the value read, and a case is a function that joins such texts with spaces into one line
// for exact comparison. ObjectHost holds the function list, the open and login callbacks and the
// sessions it opened, which it closes again on destruction. ObjectCases builds the table: one
// Lifecycle run for each object kind, then hand-written cases on defaults, access rules, searches
// and malformed arrays. TwoSlots stands apart because it needs two hosts at once, and TwoSlotsWant
// gives its expected line. The cases depend on their calls running in the written order, and those
// that expect a login failure need a slot where nobody is logged in yet.
inline std::string RvText(CK_RV rv)
{
    // Twenty-four bytes hold the longest text, "0x" with 16 hex digits and the terminator, which
    // is 19.
    char t[24];
    snprintf(t, sizeof t, "0x%lx", static_cast<unsigned long>(rv));
    return t;
}

// The module and one slot: how sessions are opened on it and how its user
// logs in (C_OpenSession and C_Login over the chain).
class ObjectHost
{
public:
    // The callback answers the call's code and writes the new session handle through the pointer;
    // rw chooses a read-write or a read-only session.
    typedef std::function<CK_RV(bool rw, CK_SESSION_HANDLE*)> OpenFn;
    ObjectHost(CK_FUNCTION_LIST_PTR f, OpenFn open, std::function<CK_RV(CK_SESSION_HANDLE)> login)
        : f(f), m_open(open), m_login(login)
    {
    }
    // The function list is called here once more, so the module has to stay loaded and initialised
    // until the host is gone.
    ~ObjectHost() { CloseAll(); }
    // Moving empties the source's session list, so its destructor closes nothing. Declaring the
    // move also rules out copies, which would close the same handles twice.
    ObjectHost(ObjectHost&&) = default;

    // Answers 0 when the session can't be opened. Such a failure is not recorded, so CloseAll sees
    // only handles the module gave out.
    CK_SESSION_HANDLE Open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        if (m_open(rw, &h) != CKR_OK)
            return 0;
        m_sessions.push_back(h);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h) { return m_login(h); }
    // Clearing the list makes a second call harmless, which matters because TwoSlots calls this
    // early and the destructor calls it again. The codes of the closes are ignored.
    void CloseAll()
    {
        for (CK_SESSION_HANDLE h : m_sessions)
            f->C_CloseSession(h);
        m_sessions.clear();
    }

    // "<rv>" or "0x0" with the handle in *o.
    std::string Create(CK_SESSION_HANDLE h, Attrs a, CK_OBJECT_HANDLE* o = nullptr)
    {
        CK_OBJECT_HANDLE got = 0;
        // The handle goes to a local first and is passed on only after CKR_OK, so a failed create
        // leaves the caller with 0 and not with whatever the module wrote.
        CK_RV rv = f->C_CreateObject(h, a.data(), a.count(), &got);
        if (o != nullptr)
            *o = rv == CKR_OK ? got : 0;
        return RvText(rv);
    }
    // Works as Create does: the new handle reaches *c on success and 0 does otherwise. The
    // template holds only the attributes that differ from the source object.
    std::string Copy(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, Attrs a,
                     CK_OBJECT_HANDLE* c = nullptr)
    {
        CK_OBJECT_HANDLE got = 0;
        CK_RV rv = f->C_CopyObject(h, o, a.data(), a.count(), &got);
        if (c != nullptr)
            *c = rv == CKR_OK ? got : 0;
        return RvText(rv);
    }
    std::string Set(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, Attrs a)
    {
        return RvText(f->C_SetAttributeValue(h, o, a.data(), a.count()));
    }
    std::string Destroy(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
    {
        return RvText(f->C_DestroyObject(h, o));
    }
    // The value in hex, "-" for the unavailable length, or the call's code.
    std::string Get(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t)
    {
        // One attribute with room for 4096 bytes; a longer value answers the call's error code and
        // no hex.
        Read r(t, 4096);
        CK_RV rv = f->C_GetAttributeValue(h, o, &r.attr, 1);
        if (rv != CKR_OK)
            return RvText(rv);
        // The brackets tell an empty value, "[]", from a code such as "0x12" and from a missing
        // part.
        return "[" + Hex(r.value()) + "]";
    }
    // Several reads in one call: the call's code, then each length or "-".
    std::string GetLengths(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o,
                           std::vector<std::pair<CK_ATTRIBUTE_TYPE, size_t>> reads)
    {
        // The Reads are built first and the plain array is copied from them once r has stopped
        // growing. r then stays in scope, unchanged, until the call has returned.
        std::vector<Read> r;
        for (const auto& x : reads)
            r.emplace_back(x.first, x.second);
        std::vector<CK_ATTRIBUTE> a;
        for (size_t i = 0; i < r.size(); ++i)
        {
            a.push_back(r[i].attr);
            // A size of 0 asks for the length only: with a null pValue the module reports the
            // length and copies nothing.
            if (reads[i].second == 0)
                a.back().pValue = nullptr;
        }
        // The lengths are taken from a, the array the module wrote to, and not from r. They are
        // printed even when the call fails, because one refused attribute must not hide the
        // others: "0x11 - 1" is a sensitive value followed by a label of one byte.
        std::string out = RvText(f->C_GetAttributeValue(h, o, a.data(), a.size()));
        for (const CK_ATTRIBUTE& x : a)
            out += x.ulValueLen == CK_UNAVAILABLE_INFORMATION ? " -"
                                                              : " " + std::to_string(x.ulValueLen);
        return out;
    }
    // A decimal number is a size and a text starting with "0x" is a failure.
    std::string Size(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
    {
        CK_ULONG n = 0;
        CK_RV rv = f->C_GetObjectSize(h, o, &n);
        return rv == CKR_OK ? std::to_string(n) : RvText(rv);
    }
    // The handles found, or the code of the first call that failed.
    std::string Find(CK_SESSION_HANDLE h, Attrs a, std::vector<CK_OBJECT_HANDLE>* found = nullptr)
    {
        // When the init fails no search has started, so there is nothing to finish and the code is
        // returned at once.
        CK_RV rv = f->C_FindObjectsInit(h, a.data(), a.count());
        if (rv != CKR_OK)
            return RvText(rv);
        std::vector<CK_OBJECT_HANDLE> all;
        for (;;)
        {
            // Handles come in batches of up to 16, and only an empty batch ends the loop. With 20
            // matches the calls give 16, 4 and 0.
            CK_OBJECT_HANDLE batch[16];
            CK_ULONG n = 0;
            rv = f->C_FindObjects(h, batch, 16, &n);
            if (rv != CKR_OK || n == 0)
                break;
            all.insert(all.end(), batch, batch + n);
        }
        // The search is finished even when C_FindObjects failed. Left open, it would make the next
        // C_FindObjectsInit on this session fail with an active operation.
        CK_RV end = f->C_FindObjectsFinal(h);
        if (rv != CKR_OK || end != CKR_OK)
            return RvText(rv != CKR_OK ? rv : end);
        // *found is written only on full success, so after a failure the caller still has its old
        // content.
        if (found != nullptr)
            *found = all;
        return std::to_string(all.size());
    }

    // Public because some cases pass raw attribute arrays, or call C_Logout, past the wrappers.
    CK_FUNCTION_LIST_PTR f;

private:
    OpenFn m_open;
    std::function<CK_RV(CK_SESSION_HANDLE)> m_login;
    // The handles Open gave out and CloseAll has not closed yet.
    std::vector<CK_SESSION_HANDLE> m_sessions;
};

// run works on the given host and returns its findings as one line; want is the exact text
// expected, its parts in the order in which run lists them.
struct ObjectCase
{
    std::string what;
    std::function<std::string(ObjectHost&)> run;
    std::string want;
};

// The parts are written as a braced list, whose elements C++ evaluates from left to right. Cases
// rely on this: they put calls with side effects straight into the list, such as a Set followed by
// the Get that shows its effect. With ordinary function arguments that order would not be
// guaranteed.
inline std::string Join(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : " ") + p;
    return out;
}

// A class or key type created, copied with a new label, changed and read
// back in a session of the user.
inline std::string Lifecycle(ObjectHost& x, Attrs a, CK_ATTRIBUTE_TYPE subclass)
{
    // The login comes before the first create because private objects can't be made in a public
    // session.
    CK_SESSION_HANDLE h = x.Open(true);
    if (x.Login(h) != CKR_OK)
        return "no login";
    CK_OBJECT_HANDLE o = 0, c = 0;
    // If the create fails, o stays 0 and the later calls show their own codes, so the line tells
    // which step went wrong first.
    std::string created = x.Create(h, a, &o);
    std::string copied = x.Copy(h, o, {{CKA_LABEL, S("copy")}}, &c);
    std::string changed = x.Set(h, c, {{CKA_LABEL, S("changed")}});
    // The copy has to carry over the class and the subclass attribute, since its template names
    // only the label.
    std::string same = x.Get(h, o, CKA_CLASS) == x.Get(h, c, CKA_CLASS) &&
                               x.Get(h, o, subclass) == x.Get(h, c, subclass)
                           ? "same"
                           : "differs";
    // Both labels are read before the destroys. The copy must say "changed" while the source still
    // has its empty label, which shows that the two share no storage. Source and copy are then
    // destroyed separately, and both must succeed.
    return Join({created, copied, changed, x.Get(h, c, CKA_LABEL), x.Get(h, o, CKA_LABEL), same,
                 x.Destroy(h, o), x.Destroy(h, c)});
}

inline std::vector<ObjectCase> ObjectCases()
{
    // The label in the form Get prints it: hex in brackets.
    const std::string changed = "[" + Hex(S("changed")) + "]";
    // Every class and key type: created, copied, changed, read.
    struct Kind
    {
        const char* what;
        Attrs attrs;
        // The attribute compared between source and copy besides CKA_CLASS. A data object has no
        // subtype, so its value is used.
        CK_ATTRIBUTE_TYPE subclass;
    };
    // The number given to Secret is the key length in bytes and fits the cipher, for example 8 for
    // DES, 16 for two-key and 24 for three-key triple DES. The certificate type 0x80000001 lies in
    // the range PKCS#11 leaves to vendors.
    const Kind kinds[] = {
        {"data", {{CKA_CLASS, U(CKO_DATA)}, {CKA_VALUE, N(3)}}, CKA_VALUE},
        {"x509 certificate", Certificate(), CKA_CERTIFICATE_TYPE},
        {"vendor certificate",
         {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(0x80000001UL)}},
         CKA_CERTIFICATE_TYPE},
        {"clock", Clock(), CKA_HW_FEATURE_TYPE},
        {"rsa public", RsaPublic(), CKA_KEY_TYPE},
        {"rsa private", RsaPrivate(), CKA_KEY_TYPE},
        {"dsa public", Dsa(CKO_PUBLIC_KEY), CKA_KEY_TYPE},
        {"dsa private", Dsa(CKO_PRIVATE_KEY), CKA_KEY_TYPE},
        {"dh public", Dh(CKO_PUBLIC_KEY), CKA_KEY_TYPE},
        {"dh private", Dh(CKO_PRIVATE_KEY), CKA_KEY_TYPE},
        {"ec public", EcPublic(), CKA_KEY_TYPE},
        {"ec private", EcPrivate(), CKA_KEY_TYPE},
        {"kea public", KeaPublic(), CKA_KEY_TYPE},
        {"sm2 public", Sm2Public(), CKA_KEY_TYPE},
        {"sm2 private", Sm2Private(), CKA_KEY_TYPE},
        {"generic secret", Secret(CKK_GENERIC_SECRET, 20), CKA_KEY_TYPE},
        {"rc2", Secret(CKK_RC2, 16), CKA_KEY_TYPE},
        {"rc4", Secret(CKK_RC4, 16), CKA_KEY_TYPE},
        {"des", Secret(CKK_DES, 8), CKA_KEY_TYPE},
        {"des2", Secret(CKK_DES2, 16), CKA_KEY_TYPE},
        {"des3", Secret(CKK_DES3, 24), CKA_KEY_TYPE},
        {"cast", Secret(CKK_CAST, 8), CKA_KEY_TYPE},
        {"cast3", Secret(CKK_CAST3, 8), CKA_KEY_TYPE},
        {"cast5", Secret(CKK_CAST128, 16), CKA_KEY_TYPE},
        {"rc5", Secret(CKK_RC5, 16), CKA_KEY_TYPE},
        {"idea", Secret(CKK_IDEA, 16), CKA_KEY_TYPE},
        {"skipjack", Secret(CKK_SKIPJACK, 20), CKA_KEY_TYPE},
        {"baton", Secret(CKK_BATON, 40), CKA_KEY_TYPE},
        {"juniper", Secret(CKK_JUNIPER, 40), CKA_KEY_TYPE},
        {"aes", Secret(CKK_AES, 32), CKA_KEY_TYPE},
        {"ssf33", Secret(CKK_SSF33, 16), CKA_KEY_TYPE},
    };
    std::vector<ObjectCase> cases;
    // k is captured by value because kinds is a local array and the cases live on after this
    // function returns. The expected parts are create, copy and change, the copy's label, the
    // source's empty label, the comparison and the two destroys.
    for (const Kind& k : kinds)
        cases.push_back({std::string("lifecycle of ") + k.what,
                         [k](ObjectHost& x) { return Lifecycle(x, k.attrs, k.subclass); },
                         Join({"0x0", "0x0", "0x0", changed, "[]", "same", "0x0", "0x0"})});

    // These lambdas capture nothing and open their own sessions, so a case can be added or moved
    // without touching its neighbours. The codes in the expected lines are the CKR_ values of
    // PKCS#11 in hex.
    const ObjectCase fixed[] = {
        {"handles are never given twice",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE a = 0, b = 0, c = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &a);
             x.Destroy(h, a);
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &b);
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &c);
             // The handles must follow each other without a gap although a was destroyed before b
             // was made. The old handle then answers 0x82, an invalid object handle, and does not
             // reach a newer object.
             return Join({a != 0 && b == a + 1 && c == b + 1 ? "in order" : "reused",
                          x.Get(h, a, CKA_CLASS), x.Destroy(h, b), x.Destroy(h, c)});
         },
         "in order 0x82 0x0 0x0"},
        {"create: empty template, no class, vendor class, data without subclass",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_ATTRIBUTE none = {CKA_CLASS, nullptr, 0};
             CK_OBJECT_HANDLE o = 0;
             // The first call passes a valid pointer with a count of 0, so the template is empty
             // but not null. That and the template without a class are incomplete (0xd0), the
             // vendor class is refused as 0x12, and a data object needs nothing but its class.
             return Join({RvText(x.f->C_CreateObject(h, &none, 0, &o)),
                          x.Create(h, {{CKA_LABEL, S("x")}}),
                          x.Create(h, {{CKA_CLASS, U(0x80000000UL)}}),
                          x.Create(h, {{CKA_CLASS, U(CKO_DATA)}})});
         },
         "0xd0 0xd0 0x12 0x0"},
        {"defaults of a created object and the later of two labels",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE o = 0, p = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &o);
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("a")}, {CKA_LABEL, S("bc")}}, &p);
             // Absent flags read as one byte, with only CKA_MODIFIABLE on, and absent strings as
             // empty values. Of the labels "a" and "bc" the later wins, hence 6263.
             return Join({x.Get(h, o, CKA_TOKEN), x.Get(h, o, CKA_PRIVATE),
                          x.Get(h, o, CKA_MODIFIABLE), x.Get(h, o, CKA_LABEL),
                          x.Get(h, o, CKA_APPLICATION), x.Get(h, o, CKA_VALUE),
                          x.Get(h, p, CKA_LABEL)});
         },
         "[00] [00] [01] [] [] [] [6263]"},
        {"key defaults: a secret key and an rsa public key",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE k = 0, p = 0;
             x.Create(h, Secret(CKK_AES, 16), &k);
             x.Create(h, RsaPublic(), &p);
             // The modulus bits are an 8-byte number with the low byte first: 00 08 and six zeros
             // is 0x800, or 2048. CKA_SENSITIVE does not belong to a public key, so reading it is
             // an invalid type (0x12) and not false.
             return Join({x.Get(h, k, CKA_SENSITIVE), x.Get(h, k, CKA_EXTRACTABLE),
                          x.Get(h, k, CKA_NEVER_EXTRACTABLE), x.Get(h, k, CKA_ALWAYS_SENSITIVE),
                          x.Get(h, k, CKA_LOCAL), x.Get(h, p, CKA_MODULUS_BITS),
                          x.Get(h, p, CKA_VERIFY), x.Get(h, p, CKA_SENSITIVE)});
         },
         "[00] [01] [00] [00] [00] [0008000000000000] [01] 0x12"},
        {"sensitive and unextractable keys",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             if (x.Login(h) != CKR_OK)
                 return std::string("no login");
             CK_OBJECT_HANDLE s = 0, u = 0, r = 0;
             x.Create(h, Secret(CKK_AES, 16) + Attrs{{CKA_SENSITIVE, B(1)}, {CKA_LABEL, S("k")}},
                      &s);
             x.Create(h, Secret(CKK_DES3, 24) + Attrs{{CKA_EXTRACTABLE, B(0)}}, &u);
             x.Create(h, RsaPrivate() + Attrs{{CKA_SENSITIVE, B(1)}}, &r);
             // Although s is created sensitive, it does not count as always sensitive, while u
             // does count as never extractable. A hidden value answers 0x11 with "-", also when
             // only its length is asked for, and the label beside it still gets its length of 1.
             // Adding CKA_MODULUS, which an AES key lacks, turns the code into 0x12 and leaves the
             // other two results as they were. For the RSA key only the private parts are hidden:
             // the modulus shows 128 bytes and the public exponent 3.
             return Join({x.Get(h, s, CKA_ALWAYS_SENSITIVE), x.Get(h, u, CKA_NEVER_EXTRACTABLE),
                          x.GetLengths(h, s, {{CKA_VALUE, 64}, {CKA_LABEL, 64}}),
                          x.GetLengths(h, s, {{CKA_VALUE, 64}, {CKA_LABEL, 64}, {CKA_MODULUS, 64}}),
                          x.GetLengths(h, u, {{CKA_VALUE, 0}}),
                          x.GetLengths(h, r, {{CKA_PRIVATE_EXPONENT, 0}, {CKA_MODULUS, 0}}),
                          x.GetLengths(h, r, {{CKA_COEFFICIENT, 64}, {CKA_PUBLIC_EXPONENT, 64}})});
         },
         "[00] [01] 0x11 - 1 0x12 - 1 - 0x11 - 0x11 - 128 0x11 - 3"},
        {"lengths only and a buffer one byte short",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE o = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_VALUE, N(3)}, {CKA_LABEL, S("ab")}}, &o);
             // The first read gives 3, 2 and 8, the class being an 8-byte CK_ULONG. In the second
             // the 3-byte value does not fit into 2 bytes and shows "-" with 0x150, while the
             // label still fits. In the third a buffer of exactly 3 bytes is enough.
             return Join({x.GetLengths(h, o, {{CKA_VALUE, 0}, {CKA_LABEL, 0}, {CKA_CLASS, 0}}),
                          x.GetLengths(h, o, {{CKA_VALUE, 2}, {CKA_LABEL, 2}}),
                          x.GetLengths(h, o, {{CKA_VALUE, 3}})});
         },
         "0x0 3 2 8 0x150 - 2 0x0 3"},
        {"object size: the record and each attribute",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE o = 0;
             // 344, seven times 24, class 8, three flags, label 2, value 3
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_VALUE, N(3)}, {CKA_LABEL, S("ab")}}, &o);
             std::string before = x.Size(h, o);
             // Replacing 3 value bytes by 10 must raise the size by exactly 7, from 528 to 535.
             // Handle 0 belongs to no object and answers 0x82.
             x.Set(h, o, {{CKA_VALUE, N(10)}});
             return Join({before, x.Size(h, o), x.Size(h, 0)});
         },
         "528 535 0x82"},
        {"changes: read-only, allowed and vendor attributes",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE o = 0, c = 0, k = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &o);
             x.Create(h, Certificate(), &c);
             x.Create(h, Clock(), &k);
             // 0x10 marks an attribute that exists but can't be changed after creation, and 0xd1
             // one that does not fit the class, such as CKA_HIDDEN on a data object. The same
             // attribute may differ by class: CKA_VALUE can be set on the data object and the
             // clock but not on the certificate. The Get after the successful Set shows that the
             // new bytes were stored.
             return Join({x.Set(h, o, {{CKA_CLASS, U(CKO_CERTIFICATE)}}),
                          x.Set(h, o, {{CKA_TOKEN, B(1)}}), x.Set(h, o, {{CKA_PRIVATE, B(1)}}),
                          x.Set(h, o, {{CKA_LABEL, S("n")}}), x.Set(h, o, {{CKA_HIDDEN, B(1)}}),
                          x.Set(h, o, {{CKA_VALUE, N(4)}}), x.Get(h, o, CKA_VALUE),
                          x.Set(h, c, {{CKA_VALUE, N(4)}}), x.Set(h, c, {{CKA_ID, N(2)}}),
                          x.Set(h, c, {{CKA_ISSUER, N(2)}}),
                          x.Set(h, c, {{CKA_SERIAL_NUMBER, N(2)}}),
                          x.Set(h, k, {{CKA_VALUE, S("2027010100000000")}}),
                          x.Set(h, k, {{CKA_HW_FEATURE_TYPE, U(CKH_CLOCK)}}),
                          x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_OBJECT_ID, N(3)}})});
         },
         "0x10 0x10 0x10 0x0 0xd1 0x0 [01020304] 0x10 0x0 0x0 0x0 0x0 0x10 0xd1"},
        {"key changes: sensitivity, extractability, sign recovery",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             if (x.Login(h) != CKR_OK)
                 return std::string("no login");
             CK_OBJECT_HANDLE r = 0, s = 0;
             x.Create(h, RsaPrivate(), &r);
             x.Create(h, Secret(CKK_AES, 16), &s);
             // Both flags move in one direction only: sensitive may be turned on and extractable
             // off, and the way back answers 0x10. Turning extractable off later does not make the
             // key never extractable, so that reads 00. CKA_SIGN_RECOVER can be set on the RSA
             // private key but does not fit a secret key (0xd1).
             return Join(
                 {x.Set(h, r, {{CKA_SENSITIVE, B(0)}}), x.Set(h, r, {{CKA_SENSITIVE, B(1)}}),
                  x.Set(h, r, {{CKA_SENSITIVE, B(0)}}), x.Set(h, r, {{CKA_EXTRACTABLE, B(1)}}),
                  x.Set(h, r, {{CKA_EXTRACTABLE, B(0)}}), x.Get(h, r, CKA_NEVER_EXTRACTABLE),
                  x.Set(h, r, {{CKA_EXTRACTABLE, B(1)}}), x.Set(h, r, {{CKA_SIGN_RECOVER, B(0)}}),
                  x.Set(h, s, {{CKA_SIGN_RECOVER, B(1)}})});
         },
         "0x10 0x0 0x10 0x10 0x0 [00] 0x10 0x0 0xd1"},
        {"copies change token, private and modifiable, never the class",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             if (x.Login(h) != CKR_OK)
                 return std::string("no login");
             CK_OBJECT_HANDLE o = 0, p = 0, m = 0, t = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("orig")}}, &o);
             std::string cls = x.Copy(h, o, {{CKA_CLASS, U(CKO_CERTIFICATE)}});
             x.Copy(h, o, {{CKA_PRIVATE, B(1)}}, &p);
             x.Copy(h, o, {{CKA_MODIFIABLE, B(0)}}, &m);
             x.Copy(h, o, {{CKA_TOKEN, B(1)}}, &t);
             // m was copied as not modifiable, so its label can't be set, while the source itself
             // is unaffected. t keeps the label "orig" (6f726967) because its template changed
             // only the token flag. It is destroyed here because a token object outlives the
             // session, unlike o, p and m.
             return Join({cls, x.Get(h, p, CKA_PRIVATE), x.Get(h, m, CKA_MODIFIABLE),
                          x.Set(h, m, {{CKA_LABEL, S("z")}}), x.Get(h, t, CKA_TOKEN),
                          x.Get(h, t, CKA_LABEL), x.Destroy(h, t)});
         },
         "0x10 [01] [00] 0x10 [01] [6f726967] 0x0"},
        {"search: a class in 4 bytes matches, in 9 bytes never",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("short class")}});
             Attrs label = {{CKA_LABEL, S("short class")}};
             // CKO_DATA is 0, so four zero bytes are the same number in a shorter form and must
             // match the stored 8-byte class. Nine bytes can't be a class and find nothing, though
             // not as an error. In other the low byte is set to CKO_CERTIFICATE, which shows that
             // the short form is really compared.
             Value four(4, 0), nine(9, 0), other(4, 0);
             other[0] = CKO_CERTIFICATE;
             return Join({x.Find(h, label + Attrs{{CKA_CLASS, four}}),
                          x.Find(h, label + Attrs{{CKA_CLASS, nine}}),
                          x.Find(h, label + Attrs{{CKA_CLASS, other}}),
                          x.Find(h, label + Attrs{{CKA_CLASS, U(CKO_DATA)}})});
         },
         "1 0 0 1"},
        {"search: hardware features only when asked, none hidden",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             x.Create(h, Clock() + Attrs{{CKA_LABEL, S("hw")}});
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("hw")}});
             Attrs label = {{CKA_LABEL, S("hw")}};
             // Both objects carry the label, yet the search by label alone finds just the data
             // object. The clock appears once the template names its class, and a template with
             // CKA_HIDDEN finds nothing.
             return Join({x.Find(h, label),
                          x.Find(h, label + Attrs{{CKA_CLASS, U(CKO_HW_FEATURE)}}),
                          x.Find(h, label + Attrs{{CKA_HIDDEN, B(1)}})});
         },
         "1 1 0"},
        {"access rules of creation by session state",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE ro = x.Open(false), rw = x.Open(true);
             const Attrs kinds[] = {
                 {{CKA_CLASS, U(CKO_DATA)}},
                 {{CKA_CLASS, U(CKO_DATA)}, {CKA_PRIVATE, B(1)}},
                 {{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, B(1)}},
                 {{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, B(1)}, {CKA_PRIVATE, B(1)}},
             };
             std::string out;
             std::vector<CK_OBJECT_HANDLE> made;
             // One row tries the four kinds in one session and ends with "/ ". Create sets o to 0
             // on failure, so made collects only the objects that exist.
             auto row = [&](CK_SESSION_HANDLE h)
             {
                 for (const Attrs& k : kinds)
                 {
                     CK_OBJECT_HANDLE o = 0;
                     out += x.Create(h, k, &o) + " ";
                     if (o != 0)
                         made.push_back(o);
                 }
                 out += "/ ";
             };
             // The first two rows run without a user. Private objects answer 0x101, also the
             // private token object in the read-only session, so the missing login is reported
             // before the read-only state; the public token object there answers 0xb5.
             row(ro);
             row(rw);
             // The login goes through rw, but PKCS#11 shares the login state among an
             // application's sessions on a token, so the next row sees ro as a user session as
             // well. There both token objects now answer 0xb5.
             if (x.Login(rw) != CKR_OK)
                 return std::string("no login");
             row(ro);
             row(rw);
             // Token objects are destroyed in read-write sessions only.
             CK_OBJECT_HANDLE t = 0;
             x.Create(rw, {{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, B(1)}}, &t);
             out += Join({x.Destroy(ro, t), x.Destroy(rw, t)});
             // made contains token objects, so the read-write session has to do the removal.
             // Otherwise they would remain in the slot and turn up in later searches.
             for (CK_OBJECT_HANDLE o : made)
                 x.Destroy(rw, o);
             return out;
         },
         "0x0 0x101 0xb5 0x101 / 0x0 0x101 0x0 0x101 / 0x0 0x0 0xb5 0xb5 / "
         "0x0 0x0 0x0 0x0 / 0xb5 0x0"},
        {"a search of a public session skips private objects",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             if (x.Login(h) != CKR_OK)
                 return std::string("no login");
             Attrs label = {{CKA_LABEL, S("seen")}};
             x.Create(h, Attrs{{CKA_CLASS, U(CKO_DATA)}} + label);
             x.Create(h, Attrs{{CKA_CLASS, U(CKO_DATA)}, {CKA_PRIVATE, B(1)}} + label);
             x.Create(h, Attrs{{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, B(1)}} + label);
             x.Create(h, Attrs{{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, B(1)}, {CKA_PRIVATE, B(1)}} +
                             label);
             // The user sees all four objects. After the logout the two public ones remain visible
             // to the same session, which stays open.
             std::string user = x.Find(h, label);
             x.f->C_Logout(h);
             return Join({user, x.Find(h, label)});
         },
         "4 2"},
        // Arrays a host may get wrong: each answers its code, nothing is read
        // beyond what was given.
        {"null value with a length",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE o = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &o);
             CK_ULONG cls = CKO_DATA;
             // The first attribute is well formed, so the refusal comes from the second, a null
             // pointer with length 10. Passing a + 1 gives the calls that need no class the bad
             // attribute alone.
             CK_ATTRIBUTE a[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, nullptr, 10}};
             CK_OBJECT_HANDLE n = 0;
             return Join({RvText(x.f->C_CreateObject(h, a, 2, &n)),
                          RvText(x.f->C_SetAttributeValue(h, o, a + 1, 1)),
                          RvText(x.f->C_CopyObject(h, o, a + 1, 1, &n)),
                          RvText(x.f->C_FindObjectsInit(h, a + 1, 1)),
                          RvText(x.f->C_FindObjectsFinal(h))});
         },
         "0x13 0x13 0x13 0x13 0x91"},
        {"lengths of 2^64-1 and 2^64-16 over a short buffer",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE o = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &o);
             unsigned char v[16] = {0};
             std::string out;
             // v has only 16 bytes, so each length has to be refused before anything is read.
             // Lengths close to 2^64 would wrap in additions: 2^64-16 plus 16 is 0. The last
             // length is one byte above 1 MiB and is refused too.
             for (CK_ULONG len : {~0UL, ~0UL - 15, 1024UL * 1024 + 1})
             {
                 CK_ULONG cls = CKO_DATA;
                 CK_ATTRIBUTE a[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, v, len}};
                 CK_OBJECT_HANDLE n = 0;
                 out += Join({RvText(x.f->C_CreateObject(h, a, 2, &n)),
                              RvText(x.f->C_SetAttributeValue(h, o, a + 1, 1)),
                              RvText(x.f->C_CopyObject(h, o, a + 1, 1, &n)),
                              RvText(x.f->C_FindObjectsInit(h, a + 1, 1))}) +
                        " / ";
             }
             // The object's label is still empty, so none of the refused changes was partly
             // applied.
             return out + x.Get(h, o, CKA_LABEL);
         },
         "0x13 0x13 0x13 0x13 / 0x13 0x13 0x13 0x13 / 0x13 0x13 0x13 0x13 / []"},
        {"a class in 4 bytes and an empty token flag",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             CK_OBJECT_HANDLE o = 0;
             x.Create(h, {{CKA_CLASS, U(CKO_DATA)}}, &o);
             // Here the exact length counts, unlike in a search: a class needs 8 bytes and a flag
             // exactly one, so both an empty flag and one of two bytes answer 0x13. The last call
             // shows that the length is checked before the right to change, since a class of
             // proper length answers 0x10.
             return Join({x.Create(h, {{CKA_CLASS, Value(4, 0)}}),
                          x.Create(h, {{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, Value()}}),
                          x.Copy(h, o, {{CKA_TOKEN, Value()}}),
                          x.Copy(h, o, {{CKA_PRIVATE, Value(2, 1)}}),
                          x.Set(h, o, {{CKA_CLASS, Value(4, 0)}})});
         },
         "0x13 0x13 0x13 0x13 0x13"},
        {"a thousand attributes of one type keep the last",
         [](ObjectHost& x)
         {
             CK_SESSION_HANDLE h = x.Open(true);
             Attrs a = {{CKA_CLASS, U(CKO_DATA)}};
             for (int i = 0; i < 1000; ++i)
                 a.add(CKA_LABEL, S("label " + std::to_string(i)));
             CK_OBJECT_HANDLE o = 0;
             std::string created = x.Create(h, a, &o);
             Attrs change;
             // The lengths run from 1 to 7 and start again. The last round has i = 999, and 999 %
             // 7 + 1 is 6, so the value must end as the six bytes 01 to 06.
             for (int i = 0; i < 1000; ++i)
                 change.add(CKA_VALUE, N(static_cast<size_t>(i % 7 + 1)));
             return Join({created, x.Get(h, o, CKA_LABEL), x.Set(h, o, change),
                          x.Get(h, o, CKA_VALUE), x.Find(h, {{CKA_LABEL, S("label 999")}})});
         },
         "0x0 [6c6162656c20393939] 0x0 [010203040506] 1"},
    };
    for (const ObjectCase& c : fixed)
        cases.push_back(c);
    return cases;
}
// Two slots with private session and token objects each: a logout on the
// first drops its handles and private session objects only; after a new
// login the token object is found under a new handle; closing the first
// slot's last session leaves the second slot's private objects.
inline std::string TwoSlots(ObjectHost& a, ObjectHost& b)
{
    // Both hosts need a session and a user, since the objects are private. Handle 0 means that an
    // open failed.
    CK_SESSION_HANDLE sa = a.Open(true), sb = b.Open(true);
    if (sa == 0 || sb == 0 || a.Login(sa) != CKR_OK || b.Login(sb) != CKR_OK)
        return "no sessions";
    Attrs mine = {{CKA_CLASS, U(CKO_DATA)}, {CKA_PRIVATE, B(1)}};
    Attrs token = {{CKA_TOKEN, B(1)}};
    Attrs la = {{CKA_LABEL, S("private a")}}, lb = {{CKA_LABEL, S("private b")}};
    CK_OBJECT_HANDLE pa = 0, ta = 0, pb = 0, tb = 0;
    std::string made = Join({a.Create(sa, mine + la, &pa), a.Create(sa, mine + token + la, &ta),
                             b.Create(sb, mine + lb, &pb), b.Create(sb, mine + token + lb, &tb)});
    std::string logout = RvText(a.f->C_Logout(sa));
    // sa is still open after the logout, so 0x82 for pa and ta speaks of the object handles and
    // not of the session. The second slot's two objects must still be readable and both be found
    // by its label.
    std::string after = Join({a.Get(sa, pa, CKA_LABEL), a.Get(sa, ta, CKA_LABEL),
                              b.Get(sb, pb, CKA_LABEL), b.Get(sb, tb, CKA_LABEL), b.Find(sb, lb)});
    std::vector<CK_OBJECT_HANDLE> found;
    // Only the token object survived the logout, so the search must find exactly one.
    std::string relogin = Join({RvText(a.Login(sa)), a.Find(sa, la, &found)});
    // The handle has to differ from both old ones, so that a handle kept from before the logout
    // can't reach the object again.
    std::string fresh = found.size() == 1 && found[0] != ta && found[0] != pa ? "new" : "old";
    // This closes the first slot's only session, and sa must not be used from here on. The reads
    // below go through sb alone, and the last search looks for the first slot's label in the
    // second slot, where it must find nothing.
    a.CloseAll();
    return Join({made, logout, after, relogin, fresh, b.Get(sb, pb, CKA_LABEL),
                 b.Get(sb, tb, CKA_LABEL), b.Find(sb, lb), b.Find(sb, la)});
}

inline std::string TwoSlotsWant()
{
    // The expected text of the second slot's label, which both of its objects carry; it appears
    // once for each object before and after the first slot is closed.
    const std::string pb = "[" + Hex(S("private b")) + "]";
    // The parts follow the Join at the end of TwoSlots: four creates, the logout, two dead
    // handles, the second slot's two labels and count of 2, the new login with one match, "new",
    // then the second slot again and 0 for the foreign label.
    return Join(
        {"0x0 0x0 0x0 0x0", "0x0", "0x82 0x82", pb, pb, "2", "0x0 1", "new", pb, pb, "2", "0"});
}
}  // namespace p11test

#endif
