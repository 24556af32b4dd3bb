// The frame's check of a session's key, in process over the module's own slot
// table and a kernel that counts what the module asks of the key (labelled
// unit: the sanitizer build runs it): nothing goes to the key while the table
// stands still; one read when the key daemon adds a key or the slot's serial
// number moves; a slot marked absent under a key that no longer answers
// gives CKR_DEVICE_REMOVED, the slot listing a key again
// CKR_SESSION_HANDLE_INVALID, for every call but the session's close; after
// a failure of a call whose key stopped answering while the table still
// lists it, the session answers CKR_DEVICE_REMOVED.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "P11InProcess.h"
#include "P11Templates.h"
#include "TQTokenInfo.h"
#include "TokenCheck.h"

using namespace p11test;

namespace
{
std::string Hex(CK_RV rv)
{
    char text[24];
    snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(rv));
    return text;
}

const char kSerialA[] = "KSIMtc01-0001ab";
const char kSerialB[] = "KSIMtc02-0002cd";

// What the module reads of the key: TQToken_GetTokenInfo, the key's record
// with its serial number, or the code of a key that does not answer.
int g_reads = 0;
unsigned long g_answer = 0;
char g_keySerial[16];

unsigned long countedRead(void*, unsigned char* info, unsigned long* len)
{
    ++g_reads;
    if (g_answer != 0)
        return g_answer;
    memset(info, 0, *len);
    memcpy(info + offsetof(TQ_TOKEN_INFO32, serialNumber), g_keySerial, sizeof g_keySerial);
    return 0;
}

class TokenCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_module.Ready());
        f = m_module.List();
        m_savedRead = TQToken_GetTokenInfo;
        TQToken_GetTokenInfo = countedRead;
        g_reads = 0;
        g_answer = 0;
        memcpy(g_keySerial, kSerialA, sizeof g_keySerial);
        table()->slotCount = 7;
        Publish(true, kSerialA);
        // The keys are session objects of a session that stays open.
        ASSERT_EQ(CKR_OK, Open(&k));
        ASSERT_EQ(CKR_OK, m_module.Login(k));
        ASSERT_EQ(CKR_OK, Open(&h));
        des = Create(Secret(CKK_DES, 8) + Attrs{{CKA_ENCRYPT, B(CK_TRUE)}});
        ASSERT_NE(0u, des);
        g_reads = 0;
    }
    void TearDown() override
    {
        f->C_CloseAllSessions(0);
        TQToken_GetTokenInfo = m_savedRead;
    }
    static TQ_SLOT_TABLE* table() { return static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory); }
    // Slot 0 as the key daemon writes it: present with a device name and
    // the key's serial number, or absent.
    static void Publish(bool present, const char* serial)
    {
        TQ_SLOT_RECORD& r = table()->slots[0];
        memset(r.deviceName, 0, sizeof r.deviceName);
        if (present)
            strcpy(r.deviceName, "Simulated Key 00 00");
        r.present = present ? 1 : 0;
        memcpy(r.tokenInfo + offsetof(TQ_TOKEN_INFO32, serialNumber), serial, 16);
    }
    // A session as C_OpenSession leaves it: opened on the key the table lists.
    CK_RV Open(CK_SESSION_HANDLE* s)
    {
        CK_RV rv = m_module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, s);
        SlotKeyMark mark = {};
        if (rv == CKR_OK && slot_table_key_mark(0, &mark) == CKR_OK)
            p11_token_seen_start(&session_mgr_find(*s)->seen, mark);
        return rv;
    }
    CK_OBJECT_HANDLE Create(Attrs t)
    {
        CK_OBJECT_HANDLE o = 0;
        return f->C_CreateObject(k, t.data(), t.count(), &o) == CKR_OK ? o : 0;
    }
    // A call that starts work (the token check) and one that continues it.
    CK_RV Start() { return f->C_EncryptInit(h, &m_ecb, des); }
    CK_RV Continue()
    {
        CK_BYTE in[8] = {1}, out[8];
        CK_ULONG n = sizeof out;
        return f->C_Encrypt(h, in, sizeof in, out, &n);
    }
    // Every kind of call on the session, as "name=code ...".
    std::string Calls()
    {
        CK_SESSION_INFO si;
        CK_BYTE buf[16];
        CK_ULONG n = sizeof buf;
        CK_ATTRIBUTE a = {CKA_VALUE_LEN, buf, sizeof buf};
        CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
        const std::pair<const char*, std::function<CK_RV()>> calls[] = {
            {"info", [&] { return f->C_GetSessionInfo(h, &si); }},
            {"encryptinit", [&] { return Start(); }},
            {"digestinit", [&] { return f->C_DigestInit(h, &sha); }},
            {"attribute", [&] { return f->C_GetAttributeValue(h, des, &a, 1); }},
            {"find", [&] { return f->C_FindObjectsInit(h, nullptr, 0); }},
            {"random", [&] { return f->C_GenerateRandom(h, buf, 8); }},
            {"logout", [&] { return f->C_Logout(h); }},
            {"encrypt", [&] { return f->C_Encrypt(h, buf, 8, buf, &n); }},
        };
        std::string out;
        for (const auto& c : calls)
            out += std::string(out.empty() ? "" : " ") + c.first + "=" + Hex(c.second());
        return out;
    }

    InProcessModule m_module{"tokencheck"};
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE k = 0, h = 0;
    CK_OBJECT_HANDLE des = 0;
    CK_MECHANISM m_ecb = {CKM_DES_ECB, nullptr, 0};
    PFN_TQToken_GetTokenInfo m_savedRead = nullptr;
};
}  // namespace

TEST(TokenCheckSteps, WhatTheTableSaysAgainstWhatTheSessionSaw)
{
    SlotKeyMark at7 = {true, 7, {}};
    memcpy(at7.serial, kSerialA, sizeof at7.serial);
    p11_token_seen seen;
    p11_token_seen_start(&seen, at7);
    ASSERT_EQ(CK_TRUE, seen.known);
    struct Case
    {
        const char* what;
        bool gone, lossSeen, present;
        uint8_t generation;
        const char* serial;
        P11KeyStep want;
    } cases[] = {
        {"as it was", false, false, true, 7, kSerialA, P11KeyStep::Same},
        {"a key added to any slot", false, false, true, 8, kSerialA, P11KeyStep::Changed},
        {"the counter round the clock", false, false, true, 7 + 256 % 256, kSerialA,
         P11KeyStep::Same},
        {"the slot's serial moved", false, false, true, 7, kSerialB, P11KeyStep::Changed},
        {"the slot absent", false, false, false, 7, kSerialA, P11KeyStep::Removed},
        {"gone, the slot absent", true, false, false, 9, kSerialA, P11KeyStep::Removed},
        {"gone, a key listed again", true, false, true, 9, kSerialA, P11KeyStep::Replaced},
        {"gone, another key's serial", true, false, true, 7, kSerialB, P11KeyStep::Replaced},
        {"gone, the table not caught up", true, false, true, 7, kSerialA, P11KeyStep::Removed},
        {"gone, as it was after an empty slot or a new opening", true, true, true, 7, kSerialA,
         P11KeyStep::Replaced},
        {"gone, the loss seen, the slot absent", true, true, false, 7, kSerialA,
         P11KeyStep::Removed},
    };
    for (const Case& c : cases)
    {
        p11_token_seen s = seen;
        s.gone = c.gone ? CK_TRUE : CK_FALSE;
        s.loss_seen = c.lossSeen ? CK_TRUE : CK_FALSE;
        SlotKeyMark now = {c.present, c.generation, {}};
        memcpy(now.serial, c.serial, sizeof now.serial);
        EXPECT_EQ(c.want, p11_key_step(s, now)) << c.what;
    }
    SlotKeyMark absent = at7;
    absent.present = false;
    p11_token_seen_start(&seen, absent);
    EXPECT_EQ(CK_FALSE, seen.known) << "a session opened on no listed key knows nothing";
}

TEST_F(TokenCheck, TheKeyIsReadOnlyWhenTheTableMoves)
{
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_EQ(CKR_OK, Start());
        ASSERT_EQ(CKR_OK, Continue());
    }
    EXPECT_EQ(0, g_reads) << "the table stood still";
    // A key added to another slot: one read, which finds the same key.
    ++table()->slotCount;
    ASSERT_EQ(CKR_OK, Start());
    ASSERT_EQ(CKR_OK, Continue());
    ASSERT_EQ(CKR_OK, Start());
    ASSERT_EQ(CKR_OK, Continue());
    EXPECT_EQ(1, g_reads);
    // Another process wrote the slot's record: one read again.
    Publish(true, kSerialB);
    ASSERT_EQ(CKR_OK, Start());
    ASSERT_EQ(CKR_OK, Continue());
    EXPECT_EQ(2, g_reads);
    EXPECT_EQ(std::string(kSerialA, 15),
              std::string(reinterpret_cast<const char*>(table()->slots[0].tokenInfo) + 80, 15))
        << "the read refreshed the slot's token information";
    ASSERT_EQ(CKR_OK, Start());
    ASSERT_EQ(CKR_OK, Continue());
    EXPECT_EQ(2, g_reads);
}

TEST_F(TokenCheck, APulledKeyIsRemovedThenInvalidAndItsSessionStillCloses)
{
    ASSERT_EQ(CKR_OK, Start());
    // The key daemon cleared the table under a key that still answers (it
    // started again): no pull.
    Publish(false, kSerialA);
    EXPECT_EQ(CKR_OK, Continue());
    EXPECT_EQ(1, g_reads);
    // Pulled: the key does not answer.
    g_answer = 0x1001;
    const std::string removed =
        "info=32 encryptinit=32 digestinit=32 attribute=32 find=32 "
        "random=32 logout=32 encrypt=32";
    EXPECT_EQ(removed, Calls());
    EXPECT_EQ(removed, Calls());
    EXPECT_EQ(2, g_reads) << "one look at the key, then the session knows";
    // Back (the same key or another): the session's device reaches neither.
    ++table()->slotCount;
    Publish(true, kSerialA);
    g_answer = 0;
    const std::string invalid =
        "info=b3 encryptinit=b3 digestinit=b3 attribute=b3 find=b3 "
        "random=b3 logout=b3 encrypt=b3";
    EXPECT_EQ(invalid, Calls());
    EXPECT_EQ(2, g_reads);
    EXPECT_EQ(CKR_OK, f->C_CloseSession(h));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(h));
    // A new session works with the key there.
    ASSERT_EQ(CKR_OK, Open(&h));
    EXPECT_EQ(CKR_OK, Start());
    EXPECT_EQ(CKR_OK, Continue());
    EXPECT_EQ(2, g_reads);
}

TEST_F(TokenCheck, AKeyThatAnswersWithAnotherSerialIsNotTheSessions)
{
    ++table()->slotCount;
    memcpy(g_keySerial, kSerialB, sizeof g_keySerial);
    // The first read learns the key; the table moved once more and the
    // device answers for another key.
    ASSERT_EQ(CKR_OK, Start());
    ASSERT_EQ(CKR_OK, Continue());
    ++table()->slotCount;
    memcpy(g_keySerial, kSerialA, sizeof g_keySerial);
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, Start());
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_FindObjectsInit(h, nullptr, 0));
    EXPECT_EQ(2, g_reads);
}

TEST_F(TokenCheck, AFailureOfAKeyStillListedAsksTheKey)
{
    const Attrs sign = {{CKA_SIGN, B(CK_TRUE)}};
    const CK_OBJECT_HANDLE rsa = Create(RsaPrivate() + sign);
    ASSERT_NE(0u, rsa);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    // Its card key cannot be held (no kernel here): a key that answers
    // leaves the signature to open it itself.
    EXPECT_EQ(CKR_OK, f->C_SignInit(h, &pkcs, rsa));
    EXPECT_EQ(1, g_reads);
    CK_BYTE data[20] = {1}, sig[256];
    CK_ULONG n = sizeof sig;
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_Sign(h, data, sizeof data, sig, &n));
    EXPECT_EQ(2, g_reads);
    // A failure that is no lost key's is no reason to ask the key.
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_DigestInit(h, &m_ecb));
    EXPECT_EQ(2, g_reads);
    // A key that does not answer any more, the table still listing it: the
    // session is gone from then on, every call removed while no new opening
    // of the slot's key answers (none does here: no read).
    g_answer = 0x80100017;  // SCARD_E_READER_UNAVAILABLE
    EXPECT_EQ(CKR_DEVICE_REMOVED, f->C_SignInit(h, &pkcs, rsa));
    EXPECT_EQ(CKR_DEVICE_REMOVED, f->C_SignInit(h, &pkcs, rsa))
        << "the refused init left no operation behind";
    EXPECT_EQ(CKR_DEVICE_REMOVED, f->C_DigestInit(h, &m_ecb));
    EXPECT_EQ(3, g_reads);
}

// A slot's login belongs to the key it was made on: a session that finds
// its key gone logs the slot out, the other sessions of that key are gone
// with it without a read of their own, and a session opened afterwards
// starts public; a login made on the key that came back stays when an old
// session is looked at again.
TEST_F(TokenCheck, TheLoginGoesWithTheKeyItWasMadeOn)
{
    auto state = [&](CK_SESSION_HANDLE s)
    {
        CK_SESSION_INFO si = {};
        CK_RV rv = f->C_GetSessionInfo(s, &si);
        return rv == CKR_OK ? Hex(si.state) : "rv " + Hex(rv);
    };
    ASSERT_EQ(Hex(CKS_RW_USER_FUNCTIONS), state(h));
    // The table marks the slot absent under a key that does not answer.
    Publish(false, kSerialA);
    g_answer = 0x1001;
    EXPECT_EQ("rv 32", state(k));
    EXPECT_EQ(1, g_reads);
    EXPECT_EQ(
        "info=32 encryptinit=32 digestinit=32 attribute=32 find=32 random=32 logout=32 "
        "encrypt=32",
        Calls());
    EXPECT_EQ(1, g_reads) << "the other session of that key is gone with it";
    // Back: a new session starts public, logs in, and keeps its login while
    // the old sessions answer invalid.
    ++table()->slotCount;
    Publish(true, kSerialA);
    g_answer = 0;
    CK_SESSION_HANDLE n = 0;
    ASSERT_EQ(CKR_OK, Open(&n));
    EXPECT_EQ(Hex(CKS_RW_PUBLIC_SESSION), state(n));
    ASSERT_EQ(CKR_OK, m_module.Login(n));
    EXPECT_EQ("rv b3", state(k));
    EXPECT_EQ("rv b3", state(h));
    EXPECT_EQ(Hex(CKS_RW_USER_FUNCTIONS), state(n));
    EXPECT_EQ(1, g_reads);
}

// Before a session of a logged-in slot opens, the login's key is asked once,
// as the table may not show a pull yet: a key that does not answer takes the
// login with it; one that answers keeps it, and a slot without a login is
// not asked.
TEST_F(TokenCheck, AnOpeningBesideALoginAsksTheLoginsKeyOnce)
{
    p11_slot_login_check(0);
    EXPECT_EQ(1, g_reads);
    CK_SESSION_HANDLE n = 0;
    ASSERT_EQ(CKR_OK, Open(&n));
    CK_SESSION_INFO si = {};
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(n, &si));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, si.state);
    g_answer = 0x80100069;  // SCARD_W_REMOVED_CARD
    p11_slot_login_check(0);
    EXPECT_EQ(2, g_reads);
    ASSERT_EQ(CKR_OK, Open(&n));
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(n, &si));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, si.state);
    p11_slot_login_check(0);
    EXPECT_EQ(2, g_reads) << "no login, nothing asked";
}
