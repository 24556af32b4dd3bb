// C_GetOperationState and C_SetOperationState through the module's function
// list, in process over session keys (labelled unit: the sanitizer build runs
// it): what is saved and how it is laid out, triple-DES and DES operations
// saved after some updates and finished in another session (checked by
// OpenSSL's EVP), the operations never saved, the key tests and the
// session-state test, and the states refused (a changed byte, a cut one, one
// from before a C_Finalize, forged fields under a valid tag), each leaving
// the target session as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <openssl/evp.h>

#include "OpState.h"
#include "P11InProcess.h"
#include "P11Templates.h"

using namespace p11test;

namespace
{
// A state with nothing variable in it takes 112 bytes: a 24-byte header of three words (session
// state at 0, kind of operation at 8, length L at 16), the 56-byte context record from 24 to 80,
// and the 32-byte tag. L counts what lies between header and tag, so it is 56 here and grows with
// a parameter or a context.
const CK_ULONG kSize = 24 + 56 + 32;
// An SM2 signature's state carries its mechanism record (56 zero bytes).
const CK_ULONG kSm2Record = 56;
// 168 bytes: the extra 56 lie between the context record and the tag, at 80 to 136, so the tag
// must be found from the end of the state and not at a fixed offset.
const CK_ULONG kSm2Size = kSize + kSm2Record;

bool IsSm2(CK_MECHANISM_TYPE m)
{
    return m == CKM_SM2_SIGN || m == CKM_SM2_SIGN_ALT;
}

// Reads a word least significant byte first, whatever the byte order of the machine: the loop
// starts at the highest byte and shifts each one up, so 38 00 00 00 00 00 00 00 gives 56.
uint64_t Word(const Bytes& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b.at(at + i);
    return v;
}

// The inverse of Word, used to forge fields: byte i gets bits 8i to 8i+7, and the length of the
// state stays as it is. A test that changes a length field must resize the bytes itself.
void SetWord(Bytes& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// Fixture with three sessions: k owns the key objects and the login, a is where states are saved,
// and b is mostly where they are restored. The tests may renew a and b at will, but closing k
// would destroy the session objects every key handle refers to.
class OpState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_module.Ready());
        f = m_module.List();
        // The keys are session objects of a session that stays open.
        ASSERT_EQ(CKR_OK, m_module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &k));
        // A PKCS#11 login holds for all the application's sessions with the token, so a and b,
        // opened next, are user sessions too. The saved header depends on it: the first test
        // expects CKS_RW_USER_FUNCTIONS there.
        ASSERT_EQ(CKR_OK, m_module.Login(k));
        ASSERT_EQ(CKR_OK, m_module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &a));
        ASSERT_EQ(CKR_OK, m_module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &b));
        const Attrs sign = {{CKA_SIGN, B(CK_TRUE)}}, verify = {{CKA_VERIFY, B(CK_TRUE)}},
                    noVerify = {{CKA_VERIFY, B(CK_FALSE)}};
        rsaPriv = Create(RsaPrivate() + sign);
        rsaPub = Create(RsaPublic() + verify);
        rsaPubNoVerify = Create(RsaPublic() + noVerify);
        sm2Priv = Create(Sm2Private() + sign);
        sm2Pub = Create(Sm2Public() + verify);
        secret = Create(Secret(CKK_GENERIC_SECRET, 32) + sign);
        // The cipher test encrypts with these keys to make its ciphertext and then decrypts with
        // the same ones, so both permissions are needed. des3NoEncrypt below has the triple-DES
        // type but is refused the encrypt permission.
        const Attrs both = {{CKA_ENCRYPT, B(CK_TRUE)}, {CKA_DECRYPT, B(CK_TRUE)}};
        des3 = Create(Secret(CKK_DES3, 24) + both);
        des = Create(Attrs{{CKA_CLASS, U(CKO_SECRET_KEY)},
                           {CKA_KEY_TYPE, U(CKK_DES)},
                           {CKA_VALUE, FromHex("0123456789abcdef")}} +
                     both);
        des3NoEncrypt = Create(Secret(CKK_DES3, 24) + Attrs{{CKA_ENCRYPT, B(CK_FALSE)}});
        // Create gives 0 for a template the module refuses, so one test of the handles stops the
        // run before a missing key shows up as a misleading key error in a test.
        ASSERT_TRUE(rsaPriv && rsaPub && rsaPubNoVerify && sm2Priv && sm2Pub && secret && des3 &&
                    des && des3NoEncrypt);
    }
    void TearDown() override { f->C_CloseAllSessions(0); }
    // The object is made through k, so it outlives any Renew of a or b. Handle 0 stands for
    // failure, as PKCS#11 never gives it to a valid object.
    CK_OBJECT_HANDLE Create(Attrs t)
    {
        CK_OBJECT_HANDLE h = 0;
        return f->C_CreateObject(k, t.data(), t.count(), &h) == CKR_OK ? h : 0;
    }
    // A new session in place of s (its operations gone).
    void Renew(CK_SESSION_HANDLE* s, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        // Closing the session is what ends whatever operations it runs. The assertion below
        // returns from this helper only: the calling test goes on, with the failure recorded.
        f->C_CloseSession(*s);
        ASSERT_EQ(CKR_OK, m_module.Open(0, flags, s));
    }
    // The session's saved state; empty when the save fails.
    Bytes Save(CK_SESSION_HANDLE s, CK_RV* rv = nullptr)
    {
        // 512 bytes exceed the largest state the tests make (168, for SM2). n goes in as the room
        // and comes back as the length used.
        Bytes st(512);
        CK_ULONG n = st.size();
        CK_RV r = f->C_GetOperationState(s, st.data(), &n);
        if (rv != nullptr)
            *rv = r;
        // The result is empty after a refusal, but also when the call succeeds with length 0, so a
        // test that needs to know which one happened passes rv.
        st.resize(r == CKR_OK ? n : 0);
        return st;
    }
    // Takes the state by value because the call wants a pointer to non-const bytes. The key
    // handles are not in the state and must be given again: enc for a cipher state, auth for a
    // signature or verification, 0 for none.
    CK_RV Restore(CK_SESSION_HANDLE s, Bytes st, CK_OBJECT_HANDLE enc, CK_OBJECT_HANDLE auth)
    {
        return f->C_SetOperationState(s, st.empty() ? nullptr : st.data(), st.size(), enc, auth);
    }
    // Picks one of the four initialisers from the two flags, with no mechanism parameter. Cases
    // that need a parameter, such as the SSL 3.0 MAC, call the function list directly.
    CK_RV Init(CK_SESSION_HANDLE s, bool sign, bool recover, CK_MECHANISM_TYPE m,
               CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mech = {m, nullptr, 0};
        if (sign)
            return recover ? f->C_SignRecoverInit(s, &mech, key) : f->C_SignInit(s, &mech, key);
        return recover ? f->C_VerifyRecoverInit(s, &mech, key) : f->C_VerifyInit(s, &mech, key);
    }

    InProcessModule m_module{"opstate"};
    CK_FUNCTION_LIST_PTR f = nullptr;

public:
    CK_SESSION_HANDLE k = 0, a = 0, b = 0;
    // These are public because the table kSaveable, outside the class, names them as pointers to
    // members. They hold real handles only once SetUp has run.
    CK_OBJECT_HANDLE rsaPriv = 0, rsaPub = 0, rsaPubNoVerify = 0, sm2Priv = 0, sm2Pub = 0,
                     secret = 0, des3 = 0, des = 0, des3NoEncrypt = 0;
};

// One operation that can be saved. The key is a pointer to a fixture member and not a handle,
// since the table is built before any test has created its keys; the test resolves it with
// this->*c.key.
struct Saveable
{
    const char* what;
    bool sign, recover;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE OpState::*key;
};

const Saveable kSaveable[] = {
    {"RSA-PKCS sign", true, false, CKM_RSA_PKCS, &OpState::rsaPriv},
    {"RSA-X-509 sign", true, false, CKM_RSA_X_509, &OpState::rsaPriv},
    {"RSA-PKCS sign recover", true, true, CKM_RSA_PKCS, &OpState::rsaPriv},
    {"SM2 sign", true, false, CKM_SM2_SIGN, &OpState::sm2Priv},
    {"SM2 sign (alternative)", true, false, CKM_SM2_SIGN_ALT, &OpState::sm2Priv},
    {"RSA-PKCS verify", false, false, CKM_RSA_PKCS, &OpState::rsaPub},
    {"RSA-X-509 verify recover", false, true, CKM_RSA_X_509, &OpState::rsaPub},
    {"SM2 verify", false, false, CKM_SM2_SIGN, &OpState::sm2Pub},
};
}  // namespace

TEST_F(OpState, SignAndVerifyContextsAreSavedAsValuesAndRestoredInAnotherSession)
{
    // Starts at a value other than 0, so that the check below proves the call wrote the length and
    // did not just leave n alone.
    CK_ULONG n = 99;
    ASSERT_EQ(CKR_OK, f->C_GetOperationState(a, nullptr, &n));
    EXPECT_EQ(0u, n) << "no operation";
    for (const Saveable& c : kSaveable)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(CKR_OK, Init(a, c.sign, c.recover, c.mech, this->*c.key));
        const CK_ULONG record = IsSm2(c.mech) ? kSm2Record : 0, size = kSize + record;
        n = 0;
        ASSERT_EQ(CKR_OK, f->C_GetOperationState(a, nullptr, &n));
        EXPECT_EQ(size, n);
        Bytes st(size);
        // One byte too few must be refused and still report the full size, which lets a caller
        // allocate and try again.
        n = size - 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetOperationState(a, st.data(), &n));
        EXPECT_EQ(size, n);
        st = Save(a);
        ASSERT_EQ(size, st.size());
        // The header, the record's values; key and pointers zero.
        EXPECT_EQ(static_cast<uint64_t>(CKS_RW_USER_FUNCTIONS), Word(st, 0));
        // Kinds 4 and 5 are signature and verification; recovery is not a kind of its own but a
        // flag byte in the record. The cipher test finds 1 for encryption and 2 for decryption.
        EXPECT_EQ(c.sign ? 4u : 5u, Word(st, 8));
        EXPECT_EQ(56u + record, Word(st, 16));
        // The handle is saved as 0, and so are the two pointers below: such values mean nothing in
        // another session. Restoring takes the key as an argument instead.
        EXPECT_EQ(0u, Word(st, 24)) << "key";
        EXPECT_EQ(c.mech, Word(st, 32));
        EXPECT_EQ(0u, Word(st, 40)) << "parameter pointer";
        EXPECT_EQ(0u, Word(st, 48)) << "parameter length";
        EXPECT_EQ(0u, Word(st, 56)) << "context pointer";
        EXPECT_EQ(record, Word(st, 64)) << "context length";
        // The flag bytes at 72 to 80: multi-part (0, no update was made), recover, active, then
        // five bytes of padding that must be zero for the saved bytes to be reproducible.
        EXPECT_EQ(Bytes({0, c.recover, 1, 0, 0, 0, 0, 0}), Bytes(st.begin() + 72, st.begin() + 80));
        EXPECT_EQ(Bytes(record, 0), Bytes(st.begin() + 80, st.begin() + 80 + record))
            << "the SM2 record";
        EXPECT_NE(Bytes(32, 0), Bytes(st.end() - 32, st.end())) << "the tag";
        // The operation keeps running where it was saved.
        EXPECT_EQ(CKR_OPERATION_ACTIVE, Init(a, c.sign, c.recover, c.mech, this->*c.key));

        // The target runs an operation of the other kind: it ends, and the
        // saved one runs there with its key and flags.
        ASSERT_EQ(CKR_OK, Init(b, !c.sign, false, CKM_RSA_PKCS, c.sign ? rsaPub : rsaPriv));
        ASSERT_EQ(CKR_OK, Restore(b, st, 0, this->*c.key));
        // This must come before the next Init: with a second operation in b, the session could not
        // be saved at all.
        EXPECT_EQ(st, Save(b)) << "the restored context saves to the same bytes";
        // An Init succeeds only if no operation of its kind is active, so CKR_OK here shows that
        // the restore ended the one b was running, and CKR_OPERATION_ACTIVE on the next check
        // shows that the restored one is there.
        EXPECT_EQ(CKR_OK, Init(b, !c.sign, false, CKM_RSA_PKCS, c.sign ? rsaPub : rsaPriv))
            << "the target's operation ended";
        EXPECT_EQ(CKR_OPERATION_ACTIVE, Init(b, c.sign, c.recover, c.mech, this->*c.key));
        // A recovery state continues only as a recovery, and the other way round.
        Bytes out(512);
        CK_ULONG len = out.size();
        CK_BYTE data[4] = {1, 2, 3, 4};
        // Chooses the call of the same direction but the other variant: C_SignRecover for a plain
        // signature, C_Sign for a recovery one, and likewise for verifying. The contents of out do
        // not matter, as the call has to fail before it uses them.
        CK_RV wrongCall = c.sign ? (c.recover ? f->C_Sign(b, data, 4, out.data(), &len)
                                              : f->C_SignRecover(b, data, 4, out.data(), &len))
                                 : (c.recover ? f->C_Verify(b, data, 4, out.data(), 256)
                                              : f->C_VerifyRecover(b, out.data(), 256, data, &len));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, wrongCall);
        // Both sessions still have active operations here, which would make the next case's Init
        // fail with CKR_OPERATION_ACTIVE.
        Renew(&a);
        Renew(&b);
    }
}

namespace
{
// OpenSSL's triple-DES of the whole data in one go.
Bytes Evp(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad)
{
    // The steps are chained with &&, so the first failure skips the rest and the result is empty,
    // which no expected ciphertext equals. The context is freed on either path.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, f = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_get_cipherbyname(name), nullptr, key.data(),
                                iv.empty() ? nullptr : iv.data(), enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + n, &f) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? static_cast<size_t>(n + f) : 0);
    return out;
}

// des3 picks the key, cbc decides whether there is an IV and so a chaining value in the state, and
// pad whether the data may end inside a block. Without an evp name the result is checked only
// against the unsaved run and, when decrypting, the plain data.
struct CipherCase
{
    const char* what;
    CK_MECHANISM_TYPE mech;
    bool des3, cbc, pad;
    const char* evp;  // null: checked against the run that was not saved
};

const CipherCase kCiphers[] = {
    {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, true, true, true, "des-ede3-cbc"},
    {"DES3-CBC", CKM_DES3_CBC, true, true, false, "des-ede3-cbc"},
    {"DES3-ECB", CKM_DES3_ECB, true, false, false, "des-ede3-ecb"},
    {"DES-CBC-PAD", CKM_DES_CBC_PAD, false, true, true, nullptr},
};
}  // namespace

// Encryptions and decryptions saved after some updates (bytes held back, a
// chaining value moved on) end in another session as in the one that saved
// them, and as OpenSSL's.
TEST_F(OpState, CipherContextsCarryTheirHeldBytesAndChainingValue)
{
    // 83 bytes are ten blocks of 8 and 3 bytes over, which padding brings to 88; the mechanisms
    // without padding get the first 80.
    const Bytes iv = FromHex("1234567890abcdef"), msg(83, 0x5A);
    for (const CipherCase& c : kCiphers)
    {
        SCOPED_TRACE(c.what);
        const CK_OBJECT_HANDLE key = c.des3 ? des3 : des;
        // Data of whole blocks where the mechanism has no padding.
        const Bytes data(msg.begin(), msg.begin() + (c.pad ? 83 : 80));
        CK_MECHANISM m = {c.mech, c.cbc ? const_cast<CK_BYTE*>(iv.data()) : nullptr,
                          c.cbc ? 8UL : 0UL};
        for (bool enc : {true, false})
        {
            SCOPED_TRACE(enc ? "encrypt" : "decrypt");
            auto init = [&](CK_SESSION_HANDLE s)
            { return enc ? f->C_EncryptInit(s, &m, key) : f->C_DecryptInit(s, &m, key); };
            // Appends what one update gives to out. The room is len + 16 because an update can
            // return more than it was given: after 13 bytes 5 are held back, and the next 20 make
            // 25, of which 24 come out. A failed call appends nothing.
            auto update = [&](CK_SESSION_HANDLE s, const CK_BYTE* in, CK_ULONG len, Bytes& out)
            {
                Bytes part(len + 16);
                CK_ULONG n = part.size();
                CK_BYTE* p = const_cast<CK_BYTE*>(in);
                CK_RV rv = enc ? f->C_EncryptUpdate(s, p, len, part.data(), &n)
                               : f->C_DecryptUpdate(s, p, len, part.data(), &n);
                out.insert(out.end(), part.begin(), part.begin() + (rv == CKR_OK ? n : 0));
                return rv;
            };
            auto final = [&](CK_SESSION_HANDLE s, Bytes& out)
            {
                Bytes part(16);
                CK_ULONG n = part.size();
                CK_RV rv = enc ? f->C_EncryptFinal(s, part.data(), &n)
                               : f->C_DecryptFinal(s, part.data(), &n);
                out.insert(out.end(), part.begin(), part.begin() + (rv == CKR_OK ? n : 0));
                return rv;
            };
            // The input: the data, or their encryption by the module.
            Bytes in = data;
            if (!enc)
            {
                // Room for the padding, which adds at most one block. The one-shot C_Encrypt ends
                // its operation, so session a is free for the decryption that follows.
                Bytes ct(data.size() + 8);
                CK_ULONG n = ct.size();
                ASSERT_EQ(CKR_OK, f->C_EncryptInit(a, &m, key));
                ASSERT_EQ(CKR_OK, f->C_Encrypt(a, const_cast<CK_BYTE*>(data.data()), data.size(),
                                               ct.data(), &n));
                ct.resize(n);
                in = ct;
            }
            Bytes first, second;
            ASSERT_EQ(CKR_OK, init(a));
            // 13 and then 20 bytes end inside a block both times. In all 33 bytes went in: four
            // blocks are done and one byte is held, so the state must carry both a remainder and a
            // moved chaining value.
            ASSERT_EQ(CKR_OK, update(a, in.data(), 13, first));
            ASSERT_EQ(CKR_OK, update(a, in.data() + 13, 20, first));
            const Bytes st = Save(a);
            const CK_ULONG held = 33 % 8;
            // The cipher context is 24 bytes, followed in CBC by the 8-byte chaining value as the
            // parameter: 112 + 24 + 8 = 144 bytes, or 136 for ECB.
            ASSERT_EQ(kSize + 24 + (c.cbc ? 8 : 0), st.size());
            EXPECT_EQ(enc ? 1u : 2u, Word(st, 8));
            EXPECT_EQ(56u + 24 + (c.cbc ? 8 : 0), Word(st, 16));
            EXPECT_EQ(c.cbc ? 8u : 0u, Word(st, 48)) << "parameter length";
            EXPECT_EQ(24u, Word(st, 64)) << "context length";
            EXPECT_EQ(Bytes({1, 1, 0, 0, 0, 0, 0, 0}), Bytes(st.begin() + 72, st.begin() + 80))
                << "multi-part, active";
            // A decryption with padding holds a whole block back.
            const CK_ULONG wantHeld = !enc && c.pad && held == 0 ? 8 : held;
            // The context at 80 is an 8-byte block for the held bytes, their count at 88 and a
            // spare word at 96. With 33 bytes in, the count is 1 and the byte at 80 is input byte
            // 32.
            EXPECT_EQ(wantHeld, Word(st, 80 + 8)) << "bytes held";
            EXPECT_EQ(Bytes(in.begin() + 33 - wantHeld, in.begin() + 33),
                      Bytes(st.begin() + 80, st.begin() + 80 + wantHeld));
            // The chaining value: the last whole block of ciphertext.
            const size_t done = 33 - wantHeld;
            // Both directions chain on ciphertext, which is the output when encrypting and the
            // input when decrypting. With done = 32 the block compared is bytes 24 to 32, and the
            // state holds it at 104, right after the context.
            const Bytes& ct = enc ? first : in;
            if (c.cbc)
            {
                EXPECT_EQ(Bytes(ct.begin() + done - 8, ct.begin() + done),
                          Bytes(st.begin() + 104, st.begin() + 112));
            }
            ASSERT_EQ(CKR_OK, Init(b, true, false, CKM_RSA_PKCS, rsaPriv));
            ASSERT_EQ(CKR_OK, Restore(b, st, key, 0));
            EXPECT_EQ(CKR_OK, Init(b, true, false, CKM_RSA_PKCS, rsaPriv))
                << "the target's signature ended";
            // Both sessions go on from the same point, so the output made before the save is the
            // common start of both results. The rest of the input, from byte 33, is then given to
            // each session in turn.
            second = first;
            for (CK_SESSION_HANDLE s : {a, b})
            {
                Bytes& out = s == a ? first : second;
                ASSERT_EQ(CKR_OK, update(s, in.data() + 33, in.size() - 33, out));
                ASSERT_EQ(CKR_OK, final(s, out));
            }
            EXPECT_EQ(first, second) << "the restored operation ends as the saved one";
            // The key value as the test made it: bytes 1, 2, 3, ...
            if (enc && c.evp != nullptr)
            {
                EXPECT_EQ(Evp(c.evp, N(24), c.cbc ? iv : Bytes(), data, true, c.pad), second);
            }
            if (!enc)
            {
                EXPECT_EQ(data, second);
            }
            // Session b still runs the signature started above, which would fail the next round's
            // Init.
            Renew(&a);
            Renew(&b);
        }
    }
}

// The key tests of a cipher state: the encryption key needed, no
// authentication key, one the initialiser takes; its held bytes and lengths
// checked under a valid tag.
TEST_F(OpState, CipherKeyTestsAndForgedResidues)
{
    // Of the 11 bytes fed below, 8 are encrypted and 3 held, so the state has a remainder to
    // forge.
    const Bytes iv(8, 7), data(20, 3);
    CK_MECHANISM m = {CKM_DES3_CBC_PAD, const_cast<CK_BYTE*>(iv.data()), 8};
    ASSERT_EQ(CKR_OK, f->C_EncryptInit(a, &m, des3));
    Bytes out(32);
    CK_ULONG n = out.size();
    ASSERT_EQ(CKR_OK, f->C_EncryptUpdate(a, const_cast<CK_BYTE*>(data.data()), 11, out.data(), &n));
    const Bytes st = Save(a);
    ASSERT_EQ(kSize + 32, st.size());
    ASSERT_EQ(CKR_OK, Init(b, false, false, CKM_RSA_PKCS, rsaPub));
    // The bytes of b's own operation serve as a witness: saving it again after each refusal and
    // getting the same bytes shows that the failed restore touched nothing.
    const Bytes running = Save(b);
    // The second row fixes the order of the tests: with an authentication key and no encryption
    // key the answer is CKR_KEY_NOT_NEEDED, so the superfluous key is noticed before the missing
    // one.
    const struct
    {
        const char* what;
        CK_OBJECT_HANDLE enc, auth;
        CK_RV want;
    } keys[] = {
        {"an authentication key", des3, des3, CKR_KEY_NOT_NEEDED},
        {"an authentication key alone", 0, des3, CKR_KEY_NOT_NEEDED},
        {"no key", 0, 0, CKR_KEY_NEEDED},
        {"an unknown key", 0x7FFF, 0, CKR_KEY_HANDLE_INVALID},
        {"a DES key for triple DES", des, 0, CKR_KEY_HANDLE_INVALID},
        {"an RSA key", rsaPub, 0, CKR_KEY_HANDLE_INVALID},
        {"a key that may not encrypt", des3NoEncrypt, 0, CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    for (const auto& k : keys)
    {
        EXPECT_EQ(k.want, Restore(b, st, k.enc, k.auth)) << k.what;
        EXPECT_EQ(running, Save(b)) << k.what;
    }
    const Bytes body(st.begin(), st.end() - 32);
    // Makes the tag for changed bytes with the module's own function, in the same process. Without
    // it every forged state would fail on the tag and the field checks behind it would not be
    // reached.
    auto tagged = [](Bytes x)
    {
        Bytes tag(32);
        EXPECT_TRUE(session_state_tag(x.data(), x.size(), tag.data()));
        x.insert(x.end(), tag.begin(), tag.end());
        return x;
    };
    const struct
    {
        const char* what;
        std::function<void(Bytes&)> change;
    } forged[] = {
        {"nine bytes held", [](Bytes& x) { SetWord(x, 80 + 8, 9); }},
        {"a spare word", [](Bytes& x) { SetWord(x, 80 + 16, 1); }},
        {"a held length that wraps", [](Bytes& x) { SetWord(x, 80 + 8, ~0ULL); }},
        {"no chaining value",
         [](Bytes& x)
         {
             // The parameter length, L (now 80) and the real size are changed together, so the
             // lengths agree and the refusal can only come from a CBC state without its chaining
             // value.
             SetWord(x, 48, 0);
             SetWord(x, 16, 56 + 24);
             x.resize(x.size() - 8);
         }},
        {"a context of 32 bytes",
         [](Bytes& x)
         {
             // Puts 8 zero bytes between context and chaining value and adjusts L to 96. All
             // lengths agree again, leaving the context size itself as what is wrong.
             SetWord(x, 64, 32);
             SetWord(x, 16, 56 + 32 + 8);
             x.insert(x.begin() + 80 + 24, 8, 0);
         }},
        {"a signature flag", [](Bytes& x) { x[74] = 1; }},
        {"an AES mechanism", [](Bytes& x) { SetWord(x, 32, CKM_AES_CBC_PAD); }},
        {"a digest mechanism", [](Bytes& x) { SetWord(x, 32, CKM_SHA_1); }},
    };
    for (const auto& c : forged)
    {
        Bytes x = body;
        c.change(x);
        EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(b, tagged(x), des3, 0)) << c.what;
        EXPECT_EQ(running, Save(b)) << c.what;
    }
    // The counter-check: the unchanged body with a tag made by the same helper is accepted, so the
    // refusals above come from the changed fields and not from the tagging.
    EXPECT_EQ(CKR_OK, Restore(b, tagged(body), des3, 0));
    EXPECT_EQ(st, Save(b));
}

TEST_F(OpState, MacsHashThenSignSearchesAndTwoOperationsAreNotSaved)
{
    CK_ULONG p = 8, macLen = 16;
    CK_MECHANISM withParameter = {CKM_SM2_SIGN, &p, sizeof p},
                 ssl3 = {CKM_SSL3_SHA1_MAC, &macLen, sizeof macLen};
    const struct
    {
        const char* what;
        std::function<CK_RV()> start;
    } cases[] = {
        {"HMAC", [&] { return Init(a, true, false, CKM_SHA256_HMAC, secret); }},
        {"SSL 3.0 MAC", [&] { return f->C_SignInit(a, &ssl3, secret); }},
        {"SHA-256 with RSA sign",
         [&] { return Init(a, true, false, CKM_SHA256_RSA_PKCS, rsaPriv); }},
        {"SHA-1 with RSA verify", [&] { return Init(a, false, false, CKM_SHA1_RSA_PKCS, rsaPub); }},
        {"SM2 sign with a parameter", [&] { return f->C_SignInit(a, &withParameter, sm2Priv); }},
        {"a search", [&] { return f->C_FindObjectsInit(a, nullptr, 0); }},
        {"a sign and a verification",
         [&]
         {
             // Each Init succeeds by itself, as they are of different kinds; it is the save that
             // must refuse two operations at once.
             CK_RV rv = Init(a, true, false, CKM_RSA_PKCS, rsaPriv);
             return rv == CKR_OK ? Init(a, false, false, CKM_RSA_PKCS, rsaPub) : rv;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(CKR_OK, c.start());
        CK_ULONG n = 0;
        // The length query has to refuse as well, so a caller learns it before allocating a
        // buffer.
        EXPECT_EQ(CKR_STATE_UNSAVEABLE, f->C_GetOperationState(a, nullptr, &n)) << "length";
        CK_RV rv = CKR_OK;
        EXPECT_TRUE(Save(a, &rv).empty());
        EXPECT_EQ(CKR_STATE_UNSAVEABLE, rv);
        Renew(&a);
    }
}

// The key tests come after the fields; every refusal leaves the target's
// running operation as it was.
TEST_F(OpState, TheKeyTestsAndTheSessionStateTest)
{
    ASSERT_EQ(CKR_OK, Init(a, false, false, CKM_RSA_PKCS, rsaPub));
    const Bytes verifyState = Save(a);
    // The verification is still active in a, so this makes two operations and the save below has
    // to come back empty. Only after the Renew can the SM2 signature be saved alone.
    ASSERT_EQ(CKR_OK, Init(a, true, false, CKM_SM2_SIGN, sm2Priv));
    const Bytes signState = Save(a, nullptr);
    ASSERT_TRUE(signState.empty()) << "two operations";
    Renew(&a);
    ASSERT_EQ(CKR_OK, Init(a, true, false, CKM_SM2_SIGN, sm2Priv));
    const Bytes sm2State = Save(a);
    ASSERT_FALSE(verifyState.empty());
    ASSERT_FALSE(sm2State.empty());

    ASSERT_EQ(CKR_OK, Init(b, true, false, CKM_RSA_X_509, rsaPriv));
    const Bytes running = Save(b);
    // In contrast to a cipher state, an encryption key without an authentication key gives
    // CKR_KEY_NEEDED: the key that is missing is tested first. The state member is a reference, so
    // the saved bytes must outlive the table.
    const struct
    {
        const char* what;
        const Bytes& state;
        CK_OBJECT_HANDLE enc, auth;
        CK_RV want;
    } cases[] = {
        {"no authentication key", verifyState, 0, 0, CKR_KEY_NEEDED},
        {"no authentication key and an encryption key", verifyState, rsaPub, 0, CKR_KEY_NEEDED},
        {"an encryption key", verifyState, rsaPub, rsaPub, CKR_KEY_NOT_NEEDED},
        {"an unknown key", verifyState, 0, 0x7FFF, CKR_KEY_HANDLE_INVALID},
        {"a private key to verify", verifyState, 0, rsaPriv, CKR_KEY_HANDLE_INVALID},
        {"an SM2 key for RSA", verifyState, 0, sm2Pub, CKR_KEY_HANDLE_INVALID},
        {"a key that may not verify", verifyState, 0, rsaPubNoVerify,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a secret key to sign", sm2State, 0, secret, CKR_KEY_HANDLE_INVALID},
        {"a public key to sign", sm2State, 0, sm2Pub, CKR_KEY_HANDLE_INVALID},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.want, Restore(b, c.state, c.enc, c.auth)) << c.what;
        EXPECT_EQ(running, Save(b)) << c.what;
    }
    EXPECT_EQ(CKR_OK, Restore(b, sm2State, 0, sm2Priv));
    EXPECT_EQ(sm2State, Save(b));

    // A state saved by a user session is refused by a read-only one and,
    // after a logout, by the public read-write one.
    CK_SESSION_HANDLE ro = 0;
    // While the user is logged in this is a read-only user session, and the header says read-write
    // user. The key given is the right one, so only the session state can cause the refusal.
    ASSERT_EQ(CKR_OK, m_module.Open(0, CKF_SERIAL_SESSION, &ro));
    EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(ro, verifyState, 0, rsaPub));
    // Turns every session of the slot public without closing any, so k and its public key objects
    // remain for the checks below.
    session_mgr_logout_all(0);
    Renew(&a);
    ASSERT_EQ(CKR_OK, Init(a, false, false, CKM_SM2_SIGN, sm2Pub));
    const Bytes publicState = Save(a);
    ASSERT_FALSE(publicState.empty());
    EXPECT_EQ(static_cast<uint64_t>(CKS_RW_PUBLIC_SESSION), Word(publicState, 0));
    Renew(&b);
    // Session b is now a public read-write session, so the user state no longer fits it, while the
    // public state saved by a does. Session ro stays refused, being read-only.
    EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(b, verifyState, 0, rsaPub));
    EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(ro, publicState, 0, sm2Pub));
    EXPECT_EQ(CKR_OK, Restore(b, publicState, 0, sm2Pub));
}

TEST_F(OpState, AChangedCutOrOldStateIsInvalidAndChangesNothing)
{
    ASSERT_EQ(CKR_OK, Init(a, false, false, CKM_SM2_SIGN, sm2Pub));
    const Bytes st = Save(a);
    ASSERT_EQ(kSm2Size, st.size());
    ASSERT_EQ(CKR_OK, Init(b, true, false, CKM_RSA_PKCS, rsaPriv));
    const Bytes running = Save(b);
    // Flips the lowest and the highest bit of each of the 168 bytes in turn, the tag's own
    // included, which makes 336 restores that must all fail.
    for (size_t i = 0; i < st.size(); ++i)
        for (unsigned char bit : {0x01, 0x80})
        {
            Bytes changed = st;
            changed[i] ^= bit;
            EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(b, changed, 0, sm2Pub)) << i;
        }
    // Starts at 1 because a length of 0 is an argument error and not an invalid state; that case
    // is tested further down.
    for (size_t len = 1; len < st.size(); ++len)
        EXPECT_EQ(CKR_SAVED_STATE_INVALID,
                  Restore(b, Bytes(st.begin(), st.begin() + len), 0, sm2Pub))
            << len;
    Bytes longer = st;
    longer.push_back(0);
    EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(b, longer, 0, sm2Pub));
    // One look at the end is enough for all the loops: a single accepted restore would have
    // replaced the signature running in b.
    EXPECT_EQ(running, Save(b));

    // The frame's argument tests.
    CK_BYTE one = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_SetOperationState(b, nullptr, kSm2Size, 0, sm2Pub));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_SetOperationState(b, &one, 0, 0, sm2Pub));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetOperationState(b, nullptr, nullptr));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetOperationState(0x7FFF, nullptr, &n));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, Restore(0x7FFF, st, 0, sm2Pub));

    // After a C_Finalize and a new C_Initialize, the key of the tag is new.
    ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_TRUE(m_module.Initialise());
    ASSERT_EQ(CKR_OK, m_module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &k));
    ASSERT_EQ(CKR_OK, m_module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &a));
    ASSERT_EQ(CKR_OK, m_module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &b));
    ASSERT_EQ(CKR_OK, m_module.Login(k));
    sm2Pub = Create(Sm2Public() + Attrs{{CKA_VERIFY, B(CK_TRUE)}});
    ASSERT_NE(0u, sm2Pub);
    EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(b, st, 0, sm2Pub));
    ASSERT_EQ(CKR_OK, Init(a, false, false, CKM_SM2_SIGN, sm2Pub));
    const Bytes again = Save(a);
    ASSERT_EQ(kSm2Size, again.size());
    // The header and the record hold only values, with no handles or pointers, so the same
    // operation gives the same first 80 bytes. What differs after them is the tag, made with
    // another key; that alone gets the old state refused.
    EXPECT_EQ(Bytes(st.begin(), st.begin() + 80), Bytes(again.begin(), again.begin() + 80));
    EXPECT_NE(Bytes(st.begin() + 80, st.end()), Bytes(again.begin() + 80, again.end()));
    EXPECT_EQ(CKR_OK, Restore(b, again, 0, sm2Pub));
}

// Fields changed and the tag made anew (as only this process can): each
// one is refused on its own.
TEST_F(OpState, ForgedFieldsUnderAValidTagAreRefused)
{
    ASSERT_EQ(CKR_OK, Init(a, false, false, CKM_RSA_PKCS, rsaPub));
    const Bytes st = Save(a);
    ASSERT_EQ(kSize, st.size());
    const Bytes body(st.begin(), st.end() - 32);
    auto tagged = [](Bytes b)
    {
        Bytes tag(32);
        EXPECT_TRUE(session_state_tag(b.data(), b.size(), tag.data()));
        b.insert(b.end(), tag.begin(), tag.end());
        return b;
    };
    // Checks the helper itself before it is relied on: it must rebuild the very bytes the module
    // saved.
    ASSERT_EQ(st, tagged(body)) << "the tag is the HMAC of the bytes before it";
    ASSERT_EQ(CKR_OK, Init(b, true, false, CKM_RSA_PKCS, rsaPriv));
    const Bytes running = Save(b);

    // These helpers return a closure that changes one field. The inner lambda copies its
    // arguments, as it runs in the loop below, long after the helper has returned.
    auto word = [&](size_t at, uint64_t v) { return [=](Bytes& s) { SetWord(s, at, v); }; };
    auto byte = [](size_t at, unsigned char v) { return [=](Bytes& s) { s.at(at) = v; }; };
    // Bytes after the record, with the lengths saying so.
    auto extra = [](size_t paramLen, size_t contextLen)
    {
        return [=](Bytes& s)
        {
            SetWord(s, 48, paramLen);
            SetWord(s, 64, contextLen);
            SetWord(s, 16, 56 + paramLen + contextLen);
            s.insert(s.end(), paramLen + contextLen, 0x11);
        };
    };
    // Each row breaks one rule. The wrapping rows use ~0 - 55, which is 2^64 - 56: added to the 56
    // of the record it overflows to exactly 0, so a sum computed without an overflow check would
    // look small.
    const struct
    {
        const char* what;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"kind 0", word(8, 0)},
        {"kind 1 (encrypt)", word(8, 1)},
        {"kind 2 (decrypt)", word(8, 2)},
        {"kind 3 (digest)", word(8, 3)},
        {"kind 6", word(8, 6)},
        {"kind ~0", word(8, ~0ULL)},
        {"L one more", word(16, 57)},
        {"L one less", word(16, 55)},
        {"L huge", word(16, ~0ULL)},
        {"a key handle", word(24, 2)},
        {"a parameter pointer", word(40, 0x1000)},
        {"a context pointer", word(56, 0x1000)},
        {"a hash-then-sign mechanism", word(32, CKM_SHA256_RSA_PKCS)},
        {"an HMAC mechanism", word(32, CKM_SHA256_HMAC)},
        {"a digest mechanism", word(32, CKM_SHA256)},
        {"an unknown mechanism", word(32, 0x7FFFFFFF)},
        {"not active", byte(74, 0)},
        {"multi-part 2", byte(72, 2)},
        {"recover 2", byte(73, 2)},
        {"padding", byte(79, 1)},
        {"a parameter of 8 bytes", extra(8, 0)},
        {"a parameter of 16 bytes", extra(16, 0)},
        {"a context of 24 bytes", extra(0, 24)},
        {"a context of 32 bytes", extra(0, 32)},
        {"a parameter length that wraps", [](Bytes& s) { SetWord(s, 48, ~0ULL - 55); }},
        {"a context length that wraps", [](Bytes& s) { SetWord(s, 64, ~0ULL - 55); }},
        {"both lengths wrap to L",
         [](Bytes& s)
         {
             // 2^63 + 2^63 overflows to 0, so 56 plus both lengths gives 56 again and matches L.
             // Comparing the sum alone would accept it; each length must be bounded on its own.
             SetWord(s, 48, 1ULL << 63);
             SetWord(s, 64, 1ULL << 63);
         }},
        {"a record cut short",
         [](Bytes& s)
         {
             // L and the size agree at 48 bytes, 8 short of a whole record, so the record's size
             // needs a test before its fields are read.
             s.resize(24 + 48);
             SetWord(s, 16, 48);
         }},
        {"another session state", word(0, CKS_RO_USER_FUNCTIONS)},
    };
    for (const auto& c : cases)
    {
        Bytes forged = body;
        c.change(forged);
        EXPECT_EQ(CKR_SAVED_STATE_INVALID, Restore(b, tagged(forged), 0, rsaPub)) << c.what;
        EXPECT_EQ(running, Save(b)) << c.what;
    }
    // The same bytes with a fresh tag are accepted once nothing is changed, which ties each
    // refusal above to its one field.
    EXPECT_EQ(CKR_OK, Restore(b, tagged(body), 0, rsaPub));
}
