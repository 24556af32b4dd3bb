// Objects of the staged libTQPKCS11 over the real chain, where one key's
// objects meet another's: two keys in two slots, hosts in processes of their
// own (a second host stands for another process that changes the key), a
// forked child of a host, and a kernel-bound worker that reads the keys'
// container tables, writes their labels and changes their pairs and
// certificates as the key manager and the bank interface do
// (P11TwoProcesses.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "P11TwoProcesses.h"

using namespace p11two;

// A session of one slot reaches none of another slot's objects: every object
// call answers CKR_OBJECT_HANDLE_INVALID, every operation's key
// CKR_KEY_HANDLE_INVALID, and its searches list none of them, session
// objects included. Both keys' pairs are as they were and sign.
TEST_F(ObjectsChain, AnotherSlotsHandlesAreRefusedInEveryCall)
{
    Keys({{"oa01", kChanged}, {"oa02", kChanged}});
    ASSERT_EQ(2u, m_slots.size());
    const std::string a = std::to_string(m_slots[0]), b = std::to_string(m_slots[1]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string ha = Second(h.Ask("open " + a, 30000));
    const std::string hb = Second(h.Ask("open " + b, 30000));
    const std::vector<std::string> ga = ktest::words(h.Ask("gen " + ha + " rsa pa 1", 60000));
    const std::vector<std::string> gb = ktest::words(h.Ask("gen " + hb + " rsa pb 1", 60000));
    ASSERT_EQ(3u, ga.size());
    ASSERT_EQ(3u, gb.size());
    ASSERT_EQ("0", ga[0]);
    ASSERT_EQ("0", gb[0]);
    const std::string pubB = gb[1], privB = gb[2];
    const std::string dataB = Second(h.Ask("data " + hb));
    const std::string beforeA = h.Ask("find " + ha, 30000);
    const std::string pairsA = Key(0).InfoValue("keypairs"), pairsB = Key(1).InfoValue("keypairs");

    for (const std::string& o : {pubB, privB, dataB})
    {
        SCOPED_TRACE(o);
        EXPECT_EQ("82", h.Ask("get " + ha + " " + o + " 3"));
        EXPECT_EQ("82", h.Ask("size " + ha + " " + o));
        EXPECT_EQ("82", h.Ask("copy " + ha + " " + o));
        EXPECT_EQ("82", h.Ask("setid " + ha + " " + o + " 41423132", 30000));
        EXPECT_EQ("82", h.Ask("destroy " + ha + " " + o, 30000));
    }
    for (const char* op : {"sign", "decrypt"})
        EXPECT_EQ("60", h.Ask("init-op " + ha + " " + privB + " " + op, 30000)) << op;
    for (const char* op : {"verify", "encrypt"})
        EXPECT_EQ("60", h.Ask("init-op " + ha + " " + pubB + " " + op, 30000)) << op;
    // The search of slot A lists what it listed before, none of B's.
    EXPECT_EQ(beforeA, h.Ask("find " + ha, 30000));
    for (const std::string& o : {pubB, privB, dataB})
        EXPECT_EQ(std::string::npos, ("," + Second(beforeA) + ",").find("," + o + ",")) << o;

    EXPECT_EQ(pairsA, Key(0).InfoValue("keypairs")) << "key A as it was";
    EXPECT_EQ(pairsB, Key(1).InfoValue("keypairs")) << "key B as it was";
    EXPECT_EQ("0", h.Ask("sign " + ha + " " + ga[2] + " rsa", 30000));
    EXPECT_EQ("0", h.Ask("sign " + hb + " " + privB + " rsa", 30000));
    // B's own session still reaches them; its public key's ID is B's.
    EXPECT_EQ("0", h.Ask("setid " + hb + " " + pubB + " 41423132", 30000));
    EXPECT_EQ("0 41423132", h.Ask("get " + hb + " " + pubB + " 258"));
    EXPECT_NE("0 41423132", h.Ask("get " + ha + " " + ga[1] + " 258"));
    EXPECT_EQ("0", h.Ask("fin"));
}

// A key pair whose private key would be a session object is refused before
// anything is written (a host that ends without closing its session would
// leave it on the key): the container table and the key pairs stay as they
// were. A session public key of a token private key is generated.
TEST_F(ObjectsChain, SessionKeyPairsAreRefusedBeforeTheKeyIsWritten)
{
    Keys({{"ob01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::string containers = k.Ask("containers", 30000);
    const std::string pairs = Key(0).InfoValue("keypairs");
    for (const char* token : {"0", "-1"})
        for (const char* alg : {"rsa", "sm2"})
        {
            SCOPED_TRACE(std::string(alg) + " token " + token);
            EXPECT_EQ("d1 0 0",
                      h.Ask("gen " + hs + " " + alg + " sess" + alg + " " + token, 60000));
            EXPECT_EQ(containers, k.Ask("containers", 30000));
            EXPECT_EQ(pairs, Key(0).InfoValue("keypairs"));
        }
    EXPECT_EQ("-", Second(h.Ask("find " + hs + " sessrsa", 30000)));
    // The NSS way: a token private key, a session public key.
    EXPECT_EQ("0", ktest::words(h.Ask("gen " + hs + " rsa tokpriv 1", 60000)).at(0));
    EXPECT_NE(containers, k.Ask("containers", 30000));
    EXPECT_EQ("0", h.Ask("fin"));
    // Without a verified PIN: not logged in, not a failure of the key.
    ASSERT_EQ("0", h.Ask("init"));
    Key(0).Control("reset");
    const std::string pub = Second(h.Ask("public " + s, 30000));
    EXPECT_EQ("101 0 0", h.Ask("gen " + pub + " rsa nopin 1", 60000));
    EXPECT_EQ("0", h.Ask("fin"));
}

// Another process (a program on the kernel, as the bank interface) erases a
// pair and makes a new one in its container, which takes the same card key
// index: the host's old handles answer CKR_KEY_HANDLE_INVALID and
// CKR_OBJECT_HANDLE_INVALID and never reach the new pair, and its next search
// lists the old pair no more; a new session lists the new pair under new
// handles. Once the other process has erased that one too, the search lists
// nothing of it.
TEST_F(ObjectsChain, StaleHandlesNeverReachANewPair)
{
    Keys({{"oc01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> g = ktest::words(h.Ask("gen " + hs + " rsa st 1", 60000));
    ASSERT_EQ(3u, g.size());
    ASSERT_EQ("0", g[0]);
    ASSERT_EQ("0", h.Ask("sign " + hs + " " + g[2] + " rsa", 30000));
    const std::string first = h.Ask("get " + hs + " " + g[1] + " " + std::to_string(CKA_MODULUS));

    const std::vector<std::string> erased = ktest::words(k.Ask("erase st", 30000));
    ASSERT_EQ("0", erased.at(0));
    const std::vector<std::string> made = ktest::words(k.Ask("pair st", 60000));
    ASSERT_EQ("0", made.at(0));
    EXPECT_EQ(erased.at(1), made.at(1)) << "the new pair took the same index";
    const std::string pairs = Key(0).InfoValue("keypairs");

    EXPECT_EQ("60", h.Ask("sign " + hs + " " + g[2] + " rsa", 30000));
    EXPECT_EQ("60", h.Ask("init-op " + hs + " " + g[1] + " verify", 30000));
    EXPECT_EQ("82", h.Ask("destroy " + hs + " " + g[2], 30000));
    EXPECT_EQ("82", h.Ask("setid " + hs + " " + g[1] + " 4142", 30000));
    EXPECT_EQ(pairs, Key(0).InfoValue("keypairs")) << "nothing erased by the old handles";
    EXPECT_EQ("0 -", h.Ask("find " + hs + " st", 30000)) << "the old pair is listed no more";
    // A new session reads the key: the new pair, under new handles.
    const std::string hs2 = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> now = ktest::words(h.Ask("find " + hs2 + " st", 30000));
    ASSERT_EQ(2u, now.size());
    const std::vector<std::string> handles =
        ktest::words(std::string(now[1]).replace(now[1].find(','), 1, " "));
    ASSERT_EQ(2u, handles.size()) << now[1];
    for (const std::string& o : handles)
    {
        EXPECT_NE(g[1], o);
        EXPECT_NE(g[2], o);
    }
    // The new public key is the new pair's; its private key signs.
    std::string newPub, newPriv;
    for (const std::string& o : handles)
        (h.Ask("get " + hs2 + " " + o + " 0") == "0 0200000000000000" ? newPub : newPriv) = o;
    EXPECT_NE(first, h.Ask("get " + hs2 + " " + newPub + " " + std::to_string(CKA_MODULUS)));
    EXPECT_EQ("0", h.Ask("sign " + hs2 + " " + newPriv + " rsa", 30000));

    ASSERT_EQ("0", ktest::words(k.Ask("erase st", 30000)).at(0));
    EXPECT_EQ("0 -", h.Ask("find " + hs2 + " st", 30000));
    EXPECT_EQ("60", h.Ask("sign " + hs2 + " " + newPriv + " rsa", 30000));
    EXPECT_EQ("0", h.Ask("fin"));
}

// A session that signed with a key starts its next signing with that key
// without reading the key's pair again: a pair replaced in between (another
// process erased it and made a new one at the same index) still never
// yields a signature. The signature the key makes is checked against the
// object's public values and the old handle answers CKR_KEY_HANDLE_INVALID,
// its objects dropped, for RSA and SM2 alike.
TEST_F(ObjectsChain, APairReplacedBetweenASessionsSigningsSignsNothingForTheOldHandle)
{
    Keys({{"og01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string label = "rp" + alg;
        const std::string hs = Second(h.Ask("open " + s, 30000));
        const std::vector<std::string> g =
            ktest::words(h.Ask("gen " + hs + " " + alg + " " + label + " 1", 60000));
        ASSERT_EQ(3u, g.size());
        ASSERT_EQ("0", g[0]);
        ASSERT_EQ("0", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        ASSERT_EQ("0", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        const std::vector<std::string> erased = ktest::words(k.Ask("erase " + label, 30000));
        ASSERT_EQ("0", erased.at(0));
        const std::vector<std::string> made =
            ktest::words(k.Ask("pair " + label + (alg == "sm2" ? " sm2" : ""), 60000));
        ASSERT_EQ("0", made.at(0));
        EXPECT_EQ(erased.at(1), made.at(1)) << "the new pair took the same index";
        EXPECT_EQ("60", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        EXPECT_EQ("60", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        EXPECT_EQ("0 -", h.Ask("find " + hs + " " + label, 30000)) << "the old pair is dropped";
        // The new pair signs under its own handle in a session opened now.
        const std::string hs2 = Second(h.Ask("open " + s, 30000));
        const std::vector<std::string> now =
            ktest::words(h.Ask("find " + hs2 + " " + label, 30000));
        ASSERT_EQ(2u, now.size());
        bool signedOnce = false;
        for (const std::string& o :
             ktest::words(std::string(now[1]).replace(now[1].find(','), 1, " ")))
            if (h.Ask("get " + hs2 + " " + o + " 0") == "0 0300000000000000")
            {
                EXPECT_EQ("0", h.Ask("sign " + hs2 + " " + o + " " + alg, 30000));
                EXPECT_EQ("0", h.Ask("sign " + hs2 + " " + o + " " + alg, 30000));
                signedOnce = true;
            }
        EXPECT_TRUE(signedOnce) << now[1];
        ASSERT_EQ("0", ktest::words(k.Ask("erase " + label, 30000)).at(0));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// A host forks while it signs: the child initialises (the parent's state is
// not its own), signs and finalises while the parent keeps signing; the
// parent's session works on afterwards. A child that finalises without
// initialising is refused and leaves the parent's record alone.
TEST_F(ObjectsChain, AForkedChildInitialisesSignsAndFinalisesBesideItsParent)
{
    Keys({{"od01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> g = ktest::words(h.Ask("gen " + hs + " rsa fk 1", 60000));
    ASSERT_EQ("0", g.at(0));
    EXPECT_EQ("child=0", h.Ask("childfin " + hs, 30000));
    EXPECT_EQ("0", h.Ask("random " + hs, 30000));
    EXPECT_EQ("child=0 parent=0/1 random=0 sign=0",
              h.Ask("fork " + hs + " " + g[2] + " " + s + " fk 20", 150000));
    EXPECT_EQ("0", h.Ask("fin"));
}

// Labels whose characters have a blank high byte (U+2000 to U+20FF) come
// back whole through C_GetTokenInfo, blank-padded in UTF-8.
TEST_F(ObjectsChain, LabelsRoundTripThroughTheTokenInformation)
{
    Keys({{"oe01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    for (const std::u16string& label : {std::u16string(u"Bank\u20ac"), std::u16string(u"A\u2020"),
                                        std::u16string(u"\u201cKey\u201d")})
    {
        std::vector<unsigned char> utf16;
        std::string utf8;
        for (char16_t c : label)
        {
            utf16.push_back(static_cast<unsigned char>(c & 0xFF));
            utf16.push_back(static_cast<unsigned char>(c >> 8));
            if (c < 0x80)
                utf8 += static_cast<char>(c);
            else
            {
                utf8 += static_cast<char>(0xE0 | (c >> 12));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        utf8.resize(32, ' ');
        ASSERT_EQ("0", k.Ask("setlabel " + tqtest::toHex(utf16), 30000));
        EXPECT_EQ("0 " + tqtest::toHex(std::vector<unsigned char>(utf8.begin(), utf8.end())),
                  h.Ask("label " + s, 30000));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// Searches by a part of a value find nothing: a one-byte CKA_ID, a CKA_LABEL
// of the first letters or empty, the first bytes of a CKA_ID; the whole
// values find the objects.
TEST_F(ObjectsChain, SearchesByShortValuesFindNothing)
{
    Keys({{"of01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> g = ktest::words(h.Ask("gen " + hs + " rsa abcdefgh 1", 60000));
    ASSERT_EQ("0", g.at(0));
    for (const std::string& o : {g[1], g[2]})
        ASSERT_EQ("0", h.Ask("setid " + hs + " " + o + " 0102030405060708", 30000));
    const std::string id = std::to_string(CKA_ID), label = std::to_string(CKA_LABEL);
    struct Case
    {
        std::string type, hex, want;
    } cases[] = {
        {id, "0102030405060708", "0 2"},
        {id, "01", "0 0"},
        {id, "01020304050607", "0 0"},
        {label, tqtest::toHex(std::vector<unsigned char>{'a', 'b'}), "0 0"},
        {label, "", "0 0"},
        {label, tqtest::toHex(std::vector<unsigned char>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),
         "0 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, h.Ask("findby " + hs + " " + c.type + " " + c.hex, 30000))
            << c.type << " " << c.hex;
    EXPECT_EQ("0", h.Ask("fin"));
}

// A certificate renewed for the same pair, by another process (the bank
// interface's certificate writing at the pair's index) or by the host's own
// second C_CreateObject: the old certificate's object is the key's no more.
// New sessions, also after C_CloseAllSessions, list the new certificate
// alone; the old handle answers CKR_OBJECT_HANDLE_INVALID to C_DestroyObject
// and erases nothing (the new certificate and the container stay); RSA and
// SM2 alike.
TEST_F(ObjectsChain, ARenewedCertificatesOldHandleErasesNothing)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"oh01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    const std::string cert = std::to_string(CKO_CERTIFICATE), value = std::to_string(CKA_VALUE);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string label = "rn" + alg;
        const std::string hs = Second(h.Ask("open " + s, 30000));
        ASSERT_EQ("0",
                  ktest::words(h.Ask("gen " + hs + " " + alg + " " + label + " 1", 60000)).at(0));
        // The host writes the first certificate.
        const std::string first = Second(k.Ask("issue " + label + " first", 30000));
        const std::string made = h.Ask("cert " + hs + " " + first + " " + label, 30000);
        ASSERT_EQ("0", ktest::words(made).at(0))
            << made << " " << Key(0).InfoValue("userpin") << " " << Key(0).InfoValue("security");
        const std::string c1 = Second(made);
        ASSERT_EQ("0 " + c1, h.Ask("findcls " + hs + " " + cert + " " + label, 30000));
        // The bank interface renews it at the pair's index.
        const std::vector<std::string> renewed =
            ktest::words(k.Ask("certify " + label + " second", 30000));
        ASSERT_EQ(2u, renewed.size());
        ASSERT_EQ("0", renewed[0]);
        const std::string containers = k.Ask("containers", 30000);
        // The old handle, not searched since, erases nothing.
        EXPECT_EQ("82", h.Ask("destroy " + hs + " " + c1, 30000));
        EXPECT_EQ(containers, k.Ask("containers", 30000));
        EXPECT_EQ("0 " + renewed[1], k.Ask("readcert " + label, 30000));
        for (bool closeAll : {false, true})
        {
            SCOPED_TRACE(closeAll ? "after C_CloseAllSessions" : "a new session");
            if (closeAll)
            {
                ASSERT_EQ("0", h.Ask("closeall " + s, 30000));
            }
            const std::string hn = Second(h.Ask("open " + s, 30000));
            const std::vector<std::string> listed =
                ktest::words(h.Ask("findcls " + hn + " " + cert + " " + label, 30000));
            ASSERT_EQ(2u, listed.size());
            EXPECT_EQ(std::string::npos, listed[1].find(',')) << "one certificate: " << listed[1];
            EXPECT_EQ("0 " + renewed[1], h.Ask("get " + hn + " " + listed[1] + " " + value));
        }
        const std::string hr = Second(h.Ask("open " + s, 30000));
        const std::string c2 = Second(h.Ask("findcls " + hr + " " + cert + " " + label, 30000));

        // The host renews it itself: the object of the certificate it
        // replaced goes too, and its handle erases nothing.
        const std::string third = Second(k.Ask("issue " + label + " third", 30000));
        const std::string remade = h.Ask("cert " + hr + " " + third + " " + label, 30000);
        ASSERT_EQ("0", ktest::words(remade).at(0)) << remade;
        const std::string c3 = Second(remade);
        EXPECT_EQ("0 " + c3, h.Ask("findcls " + hr + " " + cert + " " + label, 30000));
        EXPECT_EQ("82", h.Ask("destroy " + hr + " " + c2, 30000));
        EXPECT_EQ("0 " + third, k.Ask("readcert " + label, 30000));
        EXPECT_EQ(containers, k.Ask("containers", 30000));
        ASSERT_EQ("0", ktest::words(k.Ask("erase " + label, 30000)).at(0));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// C_SetOperationState takes the key as the initialisers do: slot B's key
// (its container named as A's) restored into a session of slot A, and the
// old handle of a pair another process replaced, answer
// CKR_KEY_HANDLE_INVALID, and nothing is signed under them; the session's
// own current key is restored and signs. RSA and SM2, signing and
// verification alike.
TEST_F(ObjectsChain, ARestoredOperationTakesTheKeyAsItsInitDoes)
{
    Keys({{"oi01", kChanged}, {"oi02", kChanged}});
    ASSERT_EQ(2u, m_slots.size());
    const std::string a = std::to_string(m_slots[0]), b = std::to_string(m_slots[1]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string label = "rs" + alg,
                          mech = std::to_string(alg == "sm2" ? CKM_SM2_SIGN : CKM_RSA_PKCS);
        const std::string ha = Second(h.Ask("open " + a, 30000));
        const std::string hb = Second(h.Ask("open " + b, 30000));
        const std::vector<std::string> ga =
            ktest::words(h.Ask("gen " + ha + " " + alg + " " + label + " 1", 60000));
        const std::vector<std::string> gb =
            ktest::words(h.Ask("gen " + hb + " " + alg + " " + label + " 1", 60000));
        ASSERT_EQ(3u, ga.size());
        ASSERT_EQ(3u, gb.size());
        ASSERT_EQ("0", ga[0]);
        ASSERT_EQ("0", gb[0]);
        struct Saved
        {
            const char* what;
            std::string init, key, state;
        };
        std::vector<Saved> saved = {{"sign", "sinit", ga[2], ""}, {"verify", "vinit", ga[1], ""}};
        for (Saved& st : saved)
        {
            const std::string hs = Second(h.Ask("open " + a, 30000));
            ASSERT_EQ("0", h.Ask(st.init + " " + hs + " " + st.key + " " + mech, 30000));
            const std::vector<std::string> got = ktest::words(h.Ask("getstate " + hs));
            ASSERT_EQ(2u, got.size());
            ASSERT_EQ("0", got[0]) << st.what;
            st.state = got[1];
        }
        // Slot B's key in a session of slot A.
        const std::string ha2 = Second(h.Ask("open " + a, 30000));
        EXPECT_EQ("60", h.Ask("setstate " + ha2 + " " + saved[0].state + " 0 " + gb[2], 30000));
        EXPECT_EQ("91 -", h.Ask("sone " + ha2, 30000)) << "nothing restored";
        EXPECT_EQ("60", h.Ask("setstate " + ha2 + " " + saved[1].state + " 0 " + gb[1], 30000));
        // The session's own key is restored.
        EXPECT_EQ("0", h.Ask("setstate " + ha2 + " " + saved[0].state + " 0 " + ga[2], 30000));
        EXPECT_EQ("0", ktest::words(h.Ask("sone " + ha2, 30000)).at(0));

        // Another process replaces the pair: its old handles restore nothing,
        // in a session opened since (which read the key again) or in one
        // kept from before (whose objects still list the old pair).
        const std::string kept = Second(h.Ask("open " + a, 30000));
        ASSERT_EQ("0", ktest::words(k.Ask("erase " + label, 30000)).at(0));
        ASSERT_EQ("0",
                  ktest::words(k.Ask("pair " + label + (alg == "sm2" ? " sm2" : ""), 60000)).at(0));
        for (bool opened : {false, true})
            for (const Saved& st : saved)
            {
                SCOPED_TRACE(opened ? "a session opened since" : "a session kept from before");
                const std::string hn = opened ? Second(h.Ask("open " + a, 30000)) : kept;
                EXPECT_EQ("60", h.Ask("setstate " + hn + " " + st.state + " 0 " + st.key, 30000))
                    << st.what;
                EXPECT_EQ("91 -", h.Ask("sone " + hn, 30000)) << st.what;
            }
        ASSERT_EQ("0", ktest::words(k.Ask("erase " + label, 30000)).at(0));
        ASSERT_EQ("0", h.Ask("closeall " + a, 30000));
        ASSERT_EQ("0", h.Ask("closeall " + b, 30000));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// A pair replaced by another process between C_SignInit and C_Sign or
// C_SignFinal (erased and made again in its container, at the same index):
// the key's signature is the new pair's, which the object's public values do
// not verify; it is not handed over, the call answers CKR_KEY_HANDLE_INVALID
// and the old pair's objects are dropped. RSA in one part and in parts,
// and SM2.
TEST_F(ObjectsChain, APairReplacedUnderTheOperationSignsNothing)
{
    Keys({{"oj01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const struct
    {
        const char* alg;
        CK_MECHANISM_TYPE mech;
        bool parts;
    } cases[] = {{"rsa", CKM_SHA256_RSA_PKCS, false},
                 {"rsa", CKM_SHA256_RSA_PKCS, true},
                 {"rsa", CKM_RSA_PKCS, false},
                 {"sm2", CKM_SM2_SIGN, false}};
    for (const auto& c : cases)
    {
        const std::string alg = c.alg, label = "ru" + alg;
        SCOPED_TRACE(alg + " " + std::to_string(c.mech) + (c.parts ? " in parts" : ""));
        const std::string hs = Second(h.Ask("open " + s, 30000));
        const std::vector<std::string> g =
            ktest::words(h.Ask("gen " + hs + " " + alg + " " + label + " 1", 60000));
        ASSERT_EQ(3u, g.size());
        ASSERT_EQ("0", g[0]);
        ASSERT_EQ("0", h.Ask("sinit " + hs + " " + g[2] + " " + std::to_string(c.mech), 30000));
        if (c.parts)
        {
            ASSERT_EQ("0", h.Ask("supd " + hs, 30000));
        }
        ASSERT_EQ("0", ktest::words(k.Ask("erase " + label, 30000)).at(0));
        ASSERT_EQ("0",
                  ktest::words(k.Ask("pair " + label + (alg == "sm2" ? " sm2" : ""), 60000)).at(0));
        EXPECT_EQ("60 -", h.Ask((c.parts ? "sfin " : "sone ") + hs, 30000));
        EXPECT_EQ("0 -", h.Ask("find " + hs + " " + label, 30000)) << "the old pair is dropped";
        ASSERT_EQ("0", ktest::words(k.Ask("erase " + label, 30000)).at(0));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// A session public key destroyed under a verification: every mechanism
// answers as the object lookup does, CKR_OBJECT_HANDLE_INVALID, the hashed
// RSA ones in one part and at C_VerifyFinal alike.
TEST_F(ObjectsChain, AVerifyKeyDestroyedUnderTheOperationIsAnObjectHandleNoLongerValid)
{
    Keys({{"ok01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    std::map<std::string, std::pair<std::string, std::string>> values;
    for (const std::string alg : {"rsa", "sm2"})
    {
        const std::vector<std::string> g =
            ktest::words(h.Ask("gen " + hs + " " + alg + " vk" + alg + " 1", 60000));
        ASSERT_EQ(3u, g.size());
        ASSERT_EQ("0", g[0]);
        const bool sm2 = alg == "sm2";
        values[alg] = {Second(h.Ask("get " + hs + " " + g[1] + " " +
                                    std::to_string(sm2 ? CKA_SM2_X : CKA_MODULUS))),
                       Second(h.Ask("get " + hs + " " + g[1] + " " +
                                    std::to_string(sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT)))};
    }
    const struct
    {
        const char* alg;
        CK_MECHANISM_TYPE mech;
        bool parts;
    } cases[] = {{"rsa", CKM_SHA1_RSA_PKCS, false},   {"rsa", CKM_SHA1_RSA_PKCS, true},
                 {"rsa", CKM_SHA256_RSA_PKCS, false}, {"rsa", CKM_SHA256_RSA_PKCS, true},
                 {"rsa", CKM_SHA384_RSA_PKCS, false}, {"rsa", CKM_SHA384_RSA_PKCS, true},
                 {"rsa", CKM_SHA512_RSA_PKCS, false}, {"rsa", CKM_SHA512_RSA_PKCS, true},
                 {"rsa", CKM_RSA_PKCS, false},        {"sm2", CKM_SM2_SIGN, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mech) + (c.parts ? " in parts" : ""));
        const std::pair<std::string, std::string>& v = values[c.alg];
        const std::string made =
            h.Ask("pubkey " + hs + " " + c.alg + " " + v.first + " " + v.second + " 0 vs", 30000);
        ASSERT_EQ("0", ktest::words(made).at(0))
            << made << " " << Key(0).InfoValue("userpin") << " " << Key(0).InfoValue("security");
        const std::string key = Second(made);
        ASSERT_EQ("0", h.Ask("vinit " + hs + " " + key + " " + std::to_string(c.mech), 30000));
        if (c.parts)
        {
            ASSERT_EQ("0", h.Ask("vupd " + hs, 30000));
        }
        ASSERT_EQ("0", h.Ask("destroy " + hs + " " + key, 30000));
        const std::string sig(std::string(c.alg) == "sm2" ? 140 : 256, '1');
        EXPECT_EQ("82", h.Ask((c.parts ? "vfin " : "vone ") + hs + " " + sig, 30000));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// A token public key stands for the pair of its private key on the key: one
// written alone is refused and leaves no container (the key keeps no public
// key without its pair), so that lone keys never fill the key's container
// table and key generation goes on; one written after its private key is
// that pair's, listed by a later process, and its destruction leaves no
// container behind. RSA and SM2.
TEST_F(ObjectsChain, ATokenPublicKeyStandsForItsPairOrIsRefused)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"ol01", kChanged}});
    const std::string s = std::to_string(m_slots[0]), pub = std::to_string(CKO_PUBLIC_KEY);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    for (int i = 0; i < 6; ++i)
    {
        std::string lone;
        if (i % 2 == 0)
        {
            const pkref::RsaParts rsa = pkref::PartsOf(pkref::RsaGenerate(1024).get());
            lone = "rsa " + tqtest::toHex(rsa.n) + " " + tqtest::toHex(rsa.e);
        }
        else
        {
            const pkref::Sm2Parts sm2 = pkref::PartsOfSm2(pkref::Sm2Generate().get());
            lone = "sm2 " + tqtest::toHex(sm2.x) + " " + tqtest::toHex(sm2.y);
        }
        EXPECT_EQ("6 0", h.Ask("pubkey " + hs + " " + lone + " 1 lone" + std::to_string(i), 30000))
            << i;
        EXPECT_EQ("-", k.Ask("containers", 30000)) << i;
    }
    EXPECT_EQ("0", ktest::words(h.Ask("gen " + hs + " rsa after 1", 60000)).at(0));
    EXPECT_EQ("0", ktest::words(k.Ask("erase after", 30000)).at(0));

    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string label = "im" + alg, hi = Second(h.Ask("open " + s, 30000));
        const std::vector<std::string> imported =
            ktest::words(h.Ask("import " + hi + " " + alg + " " + label, 60000));
        ASSERT_EQ(4u, imported.size());
        ASSERT_EQ("0", imported[0]);
        const std::string values = imported[2] + " " + imported[3];
        const std::string made = h.Ask("pubkey " + hi + " " + alg + " " + values + " 1 " + label);
        ASSERT_EQ("0", ktest::words(made).at(0))
            << made << " " << Key(0).InfoValue("userpin") << " " << Key(0).InfoValue("security");
        const std::string containers = k.Ask("containers", 30000);
        EXPECT_NE(std::string::npos, containers.find(label + ":")) << containers;
        // A later process lists the pair's public key, once.
        ASSERT_EQ("0", h.Ask("fin"));
        ASSERT_EQ("0", h.Ask("init"));
        const std::string hl = Second(h.Ask("open " + s, 30000));
        const std::vector<std::string> listed =
            ktest::words(h.Ask("findcls " + hl + " " + pub + " " + label, 30000));
        ASSERT_EQ(2u, listed.size());
        ASSERT_EQ(std::string::npos, listed[1].find(',')) << listed[1];
        const CK_ATTRIBUTE_TYPE first = alg == "sm2" ? CKA_SM2_X : CKA_MODULUS;
        EXPECT_EQ("0 " + imported[2],
                  h.Ask("get " + hl + " " + listed[1] + " " + std::to_string(first)));
        // Destroyed: the pair stays in its container with its private key,
        // which a later process lists alone.
        EXPECT_EQ("0", h.Ask("destroy " + hl + " " + listed[1], 30000));
        const std::string after = k.Ask("containers", 30000);
        EXPECT_NE(std::string::npos, after.find(label + ":")) << after;
        ASSERT_EQ("0", h.Ask("fin"));
        ASSERT_EQ("0", h.Ask("init"));
        const std::string hn = Second(h.Ask("open " + s, 30000));
        EXPECT_EQ("0 -", h.Ask("findcls " + hn + " " + pub + " " + label, 30000));
        const std::string priv = Second(
            h.Ask("findcls " + hn + " " + std::to_string(CKO_PRIVATE_KEY) + " " + label, 30000));
        ASSERT_EQ(std::string::npos, priv.find_first_of(",-")) << priv;
        // Its private key's destroy takes the pair and its container.
        EXPECT_EQ("0", h.Ask("destroy " + hn + " " + priv, 30000));
        const std::string gone = k.Ask("containers", 30000);
        EXPECT_EQ(std::string::npos, gone.find(label + ":")) << gone;
    }
    ASSERT_EQ("0", h.Ask("fin"));
}

// A pair generated by a session that never logged in (the key's PIN was
// verified by another process; the private key public, as CKA_PRIVATE is
// by default) goes again with that session's destroy, under
// the rule its generation ran under: the key's PIN state, else the PIN
// assured. Without the PIN state (a reset of the key) it is refused, as a
// generation would be, and goes once the other process logged in again.
// Another session, of the maker's process or of another, destroys under the
// assurance of every destroy: refused with no PIN cached, the pair stays;
// the mark goes with the session that made the pair (closed, or ended by a
// replug).
TEST_F(ObjectsChain, ThePairASessionMadeWithoutALoginGoesWithItsDestroy)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"om01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& a = Host();  // logged in: the key's PIN state is its login
    ktest::Worker& b = Host();  // never logs in
    ASSERT_EQ("0", a.Ask("init"));
    const std::string ha = Second(a.Ask("open " + s, 30000));
    ASSERT_EQ("0", b.Ask("init"));
    const std::string hb = Second(b.Ask("public " + s, 30000));
    const std::string other = Second(b.Ask("public " + s, 30000));
    const std::string containers = k.Ask("containers", 30000);
    const std::string pairs = Key(0).InfoValue("keypairs");
    const std::vector<std::string> made =
        ktest::words(b.Ask("gen " + hb + " rsa made 1 default", 60000));
    ASSERT_EQ(3u, made.size());
    ASSERT_EQ("0", made[0]);
    ASSERT_NE(pairs, Key(0).InfoValue("keypairs"));
    const std::string withMade = k.Ask("containers", 30000);
    ASSERT_NE(std::string::npos, withMade.find("made:")) << withMade;

    EXPECT_EQ("101", b.Ask("destroy " + other + " " + made[2], 30000)) << "another session";
    EXPECT_EQ(withMade, k.Ask("containers", 30000));
    ASSERT_EQ(0u, Key(0).Control("reset").rfind("ok", 0));
    ASSERT_EQ("0", Key(0).InfoValue("security"));
    EXPECT_EQ("101", b.Ask("destroy " + hb + " " + made[2], 30000)) << "no PIN state";
    EXPECT_EQ(withMade, k.Ask("containers", 30000));
    EXPECT_EQ("0", a.Ask("logout " + ha, 30000));
    ASSERT_EQ("0", ktest::words(a.Ask("open " + s, 30000)).at(0));
    ASSERT_NE("0", Key(0).InfoValue("security"));
    EXPECT_EQ("0", b.Ask("destroy " + hb + " " + made[2], 30000)) << "the maker";
    EXPECT_EQ("0", b.Ask("destroy " + hb + " " + made[1], 30000));
    EXPECT_EQ(containers, k.Ask("containers", 30000));
    EXPECT_EQ(pairs, Key(0).InfoValue("keypairs"));

    // The maker's session closed: its process's other session is refused;
    // the process that logged in removes the pair.
    const std::vector<std::string> again =
        ktest::words(b.Ask("gen " + hb + " rsa again 1 default", 60000));
    ASSERT_EQ(3u, again.size());
    ASSERT_EQ("0", again[0]);
    EXPECT_EQ("0", b.Ask("close " + hb));
    EXPECT_EQ("101", b.Ask("destroy " + other + " " + again[2], 30000));
    EXPECT_NE(std::string::npos, k.Ask("containers", 30000).find("again:"));
    const std::string ha3 = Second(a.Ask("open " + s, 30000));
    std::string listed = Second(a.Ask("find " + ha3 + " again", 30000));
    std::replace(listed.begin(), listed.end(), ',', ' ');
    ASSERT_EQ(2u, ktest::words(listed).size()) << listed;
    for (const std::string& o : ktest::words(listed))
        EXPECT_EQ("0", a.Ask("destroy " + ha3 + " " + o, 30000)) << o;
    EXPECT_EQ(containers, k.Ask("containers", 30000));
    EXPECT_EQ(pairs, Key(0).InfoValue("keypairs"));

    // A replug ends the maker's session with the key's PIN state: its handle
    // erases nothing, and the pair goes again with a login's PIN.
    const std::string hm = Second(b.Ask("public " + s, 30000));
    const std::vector<std::string> third =
        ktest::words(b.Ask("gen " + hm + " rsa third 1 default", 60000));
    ASSERT_EQ(3u, third.size());
    ASSERT_EQ("0", third[0]);
    ASSERT_EQ(0u, Key(0).Control("replug").rfind("ok", 0));
    ASSERT_TRUE(tqtest::WaitForKeys(1));
    const std::string withThird = Key(0).InfoValue("keypairs");
    EXPECT_NE(pairs, withThird);
    const std::string gone = b.Ask("destroy " + hm + " " + third[2], 30000);
    EXPECT_TRUE(gone == "32" || gone == "b3") << gone;
    EXPECT_EQ(withThird, Key(0).InfoValue("keypairs"));
    std::string opened;
    for (int i = 0; i < 50 && ktest::words(opened + " x").at(0) != "0"; ++i, tqtest::SleepMs(200))
        opened = a.Ask("open " + s, 30000);
    ASSERT_EQ("0", ktest::words(opened).at(0)) << opened;
    const std::string hl = Second(opened);
    listed = Second(a.Ask("find " + hl + " third", 30000));
    std::replace(listed.begin(), listed.end(), ',', ' ');
    ASSERT_EQ(2u, ktest::words(listed).size()) << listed;
    for (const std::string& o : ktest::words(listed))
        EXPECT_EQ("0", a.Ask("destroy " + hl + " " + o, 30000)) << o;
    EXPECT_EQ(pairs, Key(0).InfoValue("keypairs"));
    EXPECT_EQ("0", b.Ask("fin"));
    EXPECT_EQ("0", a.Ask("fin"));
}

// A second pair named by a label whose container holds a pair already (in
// the same role, or a pair of the other algorithm) is refused with
// CKR_TEMPLATE_INCONSISTENT, generated or written by the host, and nothing
// on the key changes: the first pair stays listed and signs.
TEST_F(ObjectsChain, ASecondPairOfALabelThatExistsIsTemplateInconsistent)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"on01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> first = ktest::words(h.Ask("gen " + hs + " rsa taken 1", 60000));
    ASSERT_EQ(3u, first.size());
    ASSERT_EQ("0", first[0]);
    const std::string containers = k.Ask("containers", 30000);
    const std::string pairs = Key(0).InfoValue("keypairs");
    for (const char* alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string gen = h.Ask("gen " + hs + " " + alg + " taken 1", 60000);
        const std::string written = h.Ask("import " + hs + " " + alg + " taken", 60000);
        std::cout << alg << ": generated " << ktest::words(gen).at(0) << ", written "
                  << ktest::words(written).at(0) << "\n";
        EXPECT_EQ("d1", ktest::words(gen).at(0)) << gen;
        EXPECT_EQ("d1", ktest::words(written).at(0)) << written;
        EXPECT_EQ(containers, k.Ask("containers", 30000));
        EXPECT_EQ(pairs, Key(0).InfoValue("keypairs"));
    }
    const std::string listed = h.Ask("find " + hs + " taken", 30000);
    EXPECT_TRUE(listed == "0 " + first[1] + "," + first[2] ||
                listed == "0 " + first[2] + "," + first[1])
        << listed;
    EXPECT_EQ("0", h.Ask("sign " + hs + " " + first[2] + " rsa", 30000));
    EXPECT_EQ("0", h.Ask("fin"));
}

// The host destroys a pair's certificate or public key: the pair stays in
// its container with its private key, which both sessions that signed with
// it still sign with and a search lists. Then another program takes the
// pair's index out of its container (as earlier builds did at such a
// destroy): once a search has read the key, the private key is listed no
// more and neither session signs with it (CKR_KEY_HANDLE_INVALID). RSA and
// SM2.
TEST_F(ObjectsChain, APairOutOfItsContainerSignsNothingForTheSessionThatSignedWithIt)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"op01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    for (const char* alg : {"rsa", "sm2"})
        for (const char* what : {"certificate", "public key"})
        {
            SCOPED_TRACE(std::string(alg) + ", its " + what + " destroyed");
            const std::string label = std::string("oc") + alg;
            const std::string hs = Second(h.Ask("open " + s, 30000));
            const std::string other = Second(h.Ask("open " + s, 30000));
            const std::vector<std::string> g =
                ktest::words(h.Ask("gen " + hs + " " + alg + " " + label + " 1", 60000));
            ASSERT_EQ(3u, g.size());
            ASSERT_EQ("0", g[0]);
            std::string gone = g[1];
            if (std::string(what) == "certificate")
            {
                const std::string der = Second(k.Ask("issue " + label + " cn", 30000));
                const std::string made = h.Ask("cert " + hs + " " + der + " " + label, 30000);
                ASSERT_EQ("0", ktest::words(made).at(0))
                    << made << " " << Key(0).InfoValue("userpin") << " "
                    << Key(0).InfoValue("security");
                gone = Second(made);
            }
            for (const std::string& session : {hs, other})
                ASSERT_EQ("0", h.Ask("sign " + session + " " + g[2] + " " + alg, 30000));
            ASSERT_EQ("0", h.Ask("destroy " + hs + " " + gone, 30000));
            EXPECT_NE(std::string::npos, k.Ask("containers", 30000).find(label + ":"));
            for (const std::string& session : {other, hs})
                EXPECT_EQ("0", h.Ask("sign " + session + " " + g[2] + " " + alg, 30000));
            const std::string found = h.Ask("find " + hs + " " + label, 30000);
            if (std::string(what) == "certificate")
                EXPECT_TRUE(found == "0 " + g[1] + "," + g[2] || found == "0 " + g[2] + "," + g[1])
                    << found;
            else
                EXPECT_EQ("0 " + g[2], found);
            // Another program's change: the sessions take it at their next
            // search (README).
            EXPECT_EQ("0", ktest::words(k.Ask("drop " + label, 30000)).at(0));
            EXPECT_EQ(std::string::npos, k.Ask("containers", 30000).find(label + ":"));
            EXPECT_EQ("0 -", h.Ask("find " + hs + " " + label, 30000));
            for (const std::string& session : {other, hs})
                EXPECT_EQ("60", h.Ask("sign " + session + " " + g[2] + " " + alg, 30000));
            ASSERT_EQ("0", h.Ask("closeall " + s, 30000));
        }
    EXPECT_EQ("0", h.Ask("fin"));
}

// C_CopyObject of a token certificate, public key or private key as a token
// object would be a second object of one thing on the key: refused
// (CKR_TEMPLATE_INCONSISTENT) with nothing made, as a session copy of the
// token private key (it holds no private values to compute with); a session
// copy of the public key verifies the pair's signature. A session private
// key copied as a token object is written onto the key as C_CreateObject
// writes one. Another process then lists each thing once and signs with the
// written key. RSA and SM2.
TEST_F(ObjectsChain, ACopyThatWouldBeATokenObjectGoesOntoTheKeyOrIsRefused)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"cp01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    auto count = [](const std::string& answer)
    {
        const std::string list = Second(answer);
        return list == "-" ? 0 : std::count(list.begin(), list.end(), ',') + 1;
    };
    std::map<std::string, std::string> moduli;
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string label = "cpy" + alg, mech = alg == "sm2" ? "65538" : "1";
        const std::vector<std::string> g =
            ktest::words(h.Ask("gen " + hs + " " + alg + " " + label + " 1", 60000));
        ASSERT_EQ(3u, g.size());
        ASSERT_EQ("0", g[0]);
        const std::string der = Second(k.Ask("issue " + label + " cn", 30000));
        const std::string made = h.Ask("cert " + hs + " " + der + " " + label, 30000);
        ASSERT_EQ("0", ktest::words(made).at(0)) << made;
        const std::string cert = Second(made);
        for (const std::string& o : {g[1], g[2], cert})
        {
            EXPECT_EQ("d1 0", h.Ask("copy " + hs + " " + o + " 1", 30000)) << o;
            EXPECT_EQ("d1 0", h.Ask("copy " + hs + " " + o + " 1 " + label + "b", 30000)) << o;
        }
        EXPECT_EQ("d1 0", h.Ask("copy " + hs + " " + g[2] + " 0", 30000));
        EXPECT_EQ(3, count(h.Ask("find " + hs + " " + label, 30000)));
        // The public key's session copy checks the pair's signature.
        const std::vector<std::string> pubCopy =
            ktest::words(h.Ask("copy " + hs + " " + g[1] + " 0", 30000));
        ASSERT_EQ(2u, pubCopy.size());
        EXPECT_EQ("0", pubCopy[0]);
        ASSERT_EQ("0", h.Ask("sinit " + hs + " " + g[2] + " " + mech, 30000));
        const std::vector<std::string> sig = ktest::words(h.Ask("sone " + hs, 30000));
        ASSERT_EQ(2u, sig.size());
        ASSERT_EQ("0", sig[0]);
        ASSERT_EQ("0", h.Ask("vinit " + hs + " " + pubCopy[1] + " " + mech, 30000));
        EXPECT_EQ("0", h.Ask("vone " + hs + " " + sig[1], 30000));
        // A session private key's token copy goes onto the key.
        const std::vector<std::string> imp =
            ktest::words(h.Ask("import " + hs + " " + alg + " " + label + "s session", 60000));
        ASSERT_EQ(4u, imp.size());
        ASSERT_EQ("0", imp[0]);
        moduli["cpw" + alg] = imp[2];
        EXPECT_EQ("0",
                  ktest::words(h.Ask("copy " + hs + " " + imp[1] + " 1 cpw" + alg, 60000)).at(0));
    }
    const std::string containers = k.Ask("containers", 30000);
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        EXPECT_EQ(std::string::npos, containers.find("cpy" + alg + "b:")) << containers;
        EXPECT_NE(std::string::npos, containers.find("cpw" + alg + ":")) << containers;
    }
    EXPECT_EQ("0", h.Ask("fin"));

    ktest::Worker& other = Host();
    ASSERT_EQ("0", other.Ask("init"));
    const std::string os = Second(other.Ask("open " + s, 30000));
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        EXPECT_EQ(3, count(other.Ask("find " + os + " cpy" + alg, 30000)));
        EXPECT_EQ("0 -", other.Ask("find " + os + " cpy" + alg + "b", 30000));
        const std::string found = Second(other.Ask(
            "findcls " + os + " " + std::to_string(CKO_PRIVATE_KEY) + " cpw" + alg, 30000));
        ASSERT_EQ(std::string::npos, found.find_first_of(",-")) << found;
        EXPECT_EQ("0", other.Ask("sign " + os + " " + found + " " + alg, 30000));
        EXPECT_EQ("0 " + moduli["cpw" + alg],
                  other.Ask("get " + os + " " + found + " " +
                                std::to_string(alg == "sm2" ? CKA_SM2_X : CKA_MODULUS),
                            30000));
    }
    EXPECT_EQ("0", other.Ask("fin"));
}

// A pair's certificate, public key and private key destroyed in every order
// (RSA and SM2): each destroy answers CKR_OK for what it names. Until the
// private key goes the pair stays on the key with it: another process's new
// session lists the private key alone once the public key went (with its
// certificate once that went), signs with it, and its handles of what went
// before destroy nothing more; once the private key goes the pair is erased
// and its card key index free, its container gone, nothing of it listed.
// Then 32 pairs made and destroyed public key first: the key's indices all
// come back, and a pair is still made after them.
TEST_F(ObjectsChain, APairDestroyedInAnyOrderLeavesTheKeyWithItsPrivateKey)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"dd01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ktest::Worker& other = Host();
    ASSERT_EQ("0", h.Ask("init"));
    ASSERT_EQ("0", other.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    auto pairs = [&] { return ktest::words(Key(0).InfoValue("keypairs")).size(); };
    auto list = [&](const std::string& label)
    {
        // A new session of the other process: its classes of the label.
        const std::string os = Second(other.Ask("open " + s, 30000));
        std::string classes;
        std::stringstream found(Second(other.Ask("find " + os + " " + label)));
        for (std::string o; std::getline(found, o, ',');)
            if (o != "-")
                classes += Second(other.Ask("get " + os + " " + o + " 0")).substr(0, 2);
        return std::make_pair(os, classes);
    };
    const size_t before = pairs();
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {1, 0, 2}, {1, 2, 0},
                                                  {0, 2, 1}, {2, 1, 0}, {2, 0, 1}};
    for (const std::string alg : {"rsa", "sm2"})
        for (const std::vector<int>& order : orders)
        {
            const std::string names[] = {"certificate", "public key", "private key"};
            SCOPED_TRACE(alg + ", " + names[order[0]] + ", " + names[order[1]] + ", " +
                         names[order[2]]);
            const std::string label =
                "dd" + alg + std::to_string(order[0]) + std::to_string(order[1]);
            const std::vector<std::string> g =
                ktest::words(h.Ask("gen " + hs + " " + alg + " " + label + " 1", 60000));
            ASSERT_EQ(3u, g.size());
            ASSERT_EQ("0", g[0]);
            const std::string der = Second(k.Ask("issue " + label + " cn", 30000));
            const std::string made = h.Ask("cert " + hs + " " + der + " " + label, 30000);
            ASSERT_EQ("0", ktest::words(made).at(0)) << made;
            EXPECT_EQ(before + 1, pairs());
            // Class bytes as the other process reads them: 01 certificate,
            // 02 public key, 03 private key.
            const std::string handles[] = {Second(made), g[1], g[2]};
            std::string listed = list(label).second;
            EXPECT_EQ(3u, listed.size() / 2) << listed;
            const std::string otherPub =
                Second(other.Ask("findcls " + list(label).first + " 2 " + label));
            ASSERT_EQ(std::string::npos, otherPub.find_first_of(",-")) << otherPub;
            bool privateGone = false, publicGone = false, certGone = false;
            for (int step : order)
            {
                EXPECT_EQ("0", h.Ask("destroy " + hs + " " + handles[step], 30000)) << names[step];
                privateGone |= step == 2;
                publicGone |= step == 1;
                certGone |= step == 0;
                const auto l = list(label);
                if (privateGone)
                {
                    EXPECT_EQ("", l.second);
                    EXPECT_EQ(before, pairs());
                    EXPECT_EQ(std::string::npos, k.Ask("containers", 30000).find(label + ":"));
                    continue;
                }
                const std::string want = std::string(certGone || publicGone ? "" : "01") +
                                         (publicGone ? "" : "02") + "03";
                std::string got = l.second;
                std::sort(got.begin(), got.end());
                std::string sorted = want;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(sorted, got) << l.second;
                EXPECT_EQ(before + 1, pairs());
                const std::string key = Second(other.Ask("findcls " + l.first + " 3 " + label));
                if (key != "-")
                {
                    EXPECT_EQ("0", other.Ask("sign " + l.first + " " + key + " " + alg, 30000));
                }
                if (publicGone)
                {
                    // The other process's handle of the public key went with
                    // its new session's read; its destroy changes nothing.
                    EXPECT_EQ("82", other.Ask("destroy " + l.first + " " + otherPub, 30000));
                    EXPECT_EQ("03", list(label).second);
                    EXPECT_EQ(before + 1, pairs());
                }
            }
        }
    // The symptom of old: each pair made and destroyed public key first kept
    // its card key index, and the key ran out of them.
    for (int i = 0; i < 32; ++i)
    {
        SCOPED_TRACE("cycle " + std::to_string(i));
        const std::vector<std::string> g =
            ktest::words(h.Ask("gen " + hs + " rsa cyc" + std::to_string(i) + " 1", 60000));
        ASSERT_EQ(3u, g.size());
        ASSERT_EQ("0", g[0]);
        ASSERT_EQ("0", h.Ask("destroy " + hs + " " + g[1], 30000));
        ASSERT_EQ("0", h.Ask("destroy " + hs + " " + g[2], 30000));
        ASSERT_EQ(before, pairs()) << Key(0).InfoValue("keypairs");
    }
    EXPECT_EQ("0", other.Ask("fin"));
    EXPECT_EQ("0", h.Ask("fin"));
}

// A public key another process destroyed takes nothing else from a session
// that listed the pair before: an operation started with the public key's
// handle is refused (CKR_KEY_HANDLE_INVALID), the session's next search
// lists the private key alone, which signs, and its destroy erases the pair.
TEST_F(ObjectsChain, APublicKeyAnotherProcessDestroyedLeavesTheSessionsPrivateKeyListed)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"dd01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ktest::Worker& other = Host();
    ASSERT_EQ("0", h.Ask("init"));
    ASSERT_EQ("0", other.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    auto pairs = [&] { return ktest::words(Key(0).InfoValue("keypairs")).size(); };
    const size_t before = pairs();
    std::map<std::string, std::vector<std::string>> made;
    for (const std::string label : {"pg1", "pg2", "pg3", "pg4"})
    {
        const bool exchange = label == "pg3" || label == "pg4";
        made[label] =
            ktest::words(h.Ask((exchange ? "genx " + hs + " rsa " : "gen " + hs + " rsa ") + label +
                                   (exchange ? "" : " 1"),
                               60000));
        ASSERT_EQ(3u, made[label].size());
        ASSERT_EQ("0", made[label][0]);
    }
    // The session lists the pairs: both keys of each.
    const std::string all = Second(h.Ask("find " + hs));
    for (const auto& m : made)
        for (int i : {1, 2})
            EXPECT_NE(std::string::npos, ("," + all + ",").find("," + m.second[i] + ","))
                << m.first << " " << all;
    const std::string os = Second(other.Ask("open " + s, 30000));
    for (const auto& m : made)
    {
        const std::string pub = Second(other.Ask("findcls " + os + " 2 " + m.first));
        ASSERT_EQ(std::string::npos, pub.find_first_of(",-")) << m.first << " " << pub;
        ASSERT_EQ("0", other.Ask("destroy " + os + " " + pub, 30000)) << m.first;
    }
    EXPECT_EQ(before + 4, pairs());
    // pg1 and pg3: an operation with the public key first; pg2 and pg4: the
    // search alone.
    for (const std::string label : {"pg1", "pg3"})
        EXPECT_EQ("60", h.Ask("init-op " + hs + " " + made[label][1] + " verify", 30000)) << label;
    for (const auto& m : made)
    {
        SCOPED_TRACE(m.first);
        EXPECT_EQ(m.second[2], Second(h.Ask("find " + hs + " " + m.first)));
        EXPECT_EQ("0", h.Ask("sign " + hs + " " + m.second[2] + " rsa", 30000));
    }
    for (const auto& m : made)
        EXPECT_EQ("0", h.Ask("destroy " + hs + " " + m.second[2], 30000)) << m.first;
    EXPECT_EQ(before, pairs());
    const std::string os2 = Second(other.Ask("open " + s, 30000));
    for (const auto& m : made)
        EXPECT_EQ("-", Second(other.Ask("find " + os2 + " " + m.first))) << m.first;
    EXPECT_EQ("0", other.Ask("fin"));
    EXPECT_EQ("0", h.Ask("fin"));
}

// Pairs an earlier build left on the key out of every container (its
// destroys took a pair's index out of its container and left the pair):
// a logged-in search of private keys without a label lists each as a
// private key with the pair's public values and no label, which signs
// nothing, takes no ID and no copy, and whose destroy erases the pair and
// frees its card key index. Two host processes list them; the second one's
// destroy of a pair the first erased erases nothing. A label search and a
// session without a login list none, and the pair a container holds stays.
TEST_F(ObjectsChain, APairOutOfEveryContainerIsListedAsAPrivateKeyThatItsDestroyErases)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"po01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ktest::Worker& other = Host();
    ASSERT_EQ("0", h.Ask("init"));
    ASSERT_EQ("0", other.Ask("init"));
    // The login the kernel's writes need (the key's state is every client's).
    const std::string hs = Second(h.Ask("open " + s, 30000));
    auto pairs = [&] { return ktest::words(Key(0).InfoValue("keypairs")).size(); };
    const size_t before = pairs();
    // The pairs' first public values (modulus or X) as the kernel reads them.
    std::set<std::string> out;
    for (const std::string c : {"poa", "pob sm2", "poc", "pokeep"})
    {
        ASSERT_EQ("0", ktest::words(k.Ask("pair " + c, 60000)).at(0)) << c;
        const std::string name = ktest::words(c).at(0);
        const std::vector<std::string> pub = ktest::words(k.Ask("public " + name, 30000));
        ASSERT_EQ(4u, pub.size());
        if (name != "pokeep")
        {
            out.insert(pub[2]);
            ASSERT_EQ("0", ktest::words(k.Ask("drop " + name, 30000)).at(0));
        }
    }
    EXPECT_EQ("pokeep:1:4", k.Ask("containers", 30000));
    EXPECT_EQ(before + 4, pairs());
    // Each process's private keys without a label: handle -> first value.
    auto listed = [](ktest::Worker& w, const std::string& session)
    {
        std::map<std::string, std::string> keys;
        std::stringstream found(Second(w.Ask("findcls " + session + " 3")));
        for (std::string o; std::getline(found, o, ',');)
        {
            // An empty label: "0" and no value.
            if (o == "-" || ktest::words(w.Ask("get " + session + " " + o + " 3")).size() != 1)
                continue;
            std::string first = Second(w.Ask("get " + session + " " + o + " 0x120"));
            if (first == "?")
                first = Second(w.Ask("get " + session + " " + o + " 0x10002"));
            keys[o] = first;
        }
        return keys;
    };
    auto values = [](const std::map<std::string, std::string>& keys)
    {
        std::set<std::string> v;
        for (const auto& e : keys)
            v.insert(e.second);
        return v;
    };
    const std::string unlogged = Second(other.Ask("public " + s, 30000));
    EXPECT_EQ("0 -", other.Ask("findcls " + unlogged + " 3"));
    const std::string os = Second(other.Ask("open " + s, 30000));
    EXPECT_EQ("0 -", h.Ask("find " + hs + " poa"));
    const std::map<std::string, std::string> mine = listed(h, hs);
    const std::map<std::string, std::string> theirs = listed(other, os);
    EXPECT_EQ(out, values(mine));
    EXPECT_EQ(out, values(theirs));
    ASSERT_EQ(3u, mine.size());
    const std::string first = mine.begin()->first;
    EXPECT_EQ("68", h.Ask("sign " + hs + " " + first + " rsa", 30000));
    EXPECT_EQ("10", h.Ask("setid " + hs + " " + first + " 0102"));
    EXPECT_EQ("d1 0", h.Ask("copy " + hs + " " + first + " 0"));
    EXPECT_EQ("d1 0", h.Ask("copy " + hs + " " + first + " 1 poz"));
    EXPECT_EQ(before + 4, pairs());

    size_t left = before + 4;
    for (const auto& e : mine)
    {
        SCOPED_TRACE(e.second.substr(0, 16));
        EXPECT_EQ("0", h.Ask("destroy " + hs + " " + e.first, 30000));
        EXPECT_EQ(--left, pairs()) << Key(0).InfoValue("keypairs");
        // The other process's handle of the same pair: nothing left to erase.
        for (const auto& t : theirs)
        {
            if (t.second == e.second)
            {
                EXPECT_EQ("0", other.Ask("destroy " + os + " " + t.first, 30000));
            }
        }
        EXPECT_EQ(left, pairs());
    }
    EXPECT_TRUE(listed(h, hs).empty());
    const std::string os2 = Second(other.Ask("open " + s, 30000));
    EXPECT_TRUE(listed(other, os2).empty());
    EXPECT_EQ(before + 1, pairs());
    EXPECT_EQ("pokeep:1:4", k.Ask("containers", 30000));
    const std::string keep = Second(other.Ask("findcls " + os2 + " 3 pokeep"));
    ASSERT_EQ(std::string::npos, keep.find_first_of(",-")) << keep;
    EXPECT_EQ("0", other.Ask("sign " + os2 + " " + keep + " rsa", 30000));
    EXPECT_EQ("0", other.Ask("fin"));
    EXPECT_EQ("0", h.Ask("fin"));
}

// A decryption begun with a token pair that another PKCS#11 host process
// then destroys and generates again under the same label (the same
// container, the card key index freed and taken again): C_Decrypt answers
// CKR_KEY_HANDLE_INVALID and hands nothing over, whatever the mechanism (RSA
// X.509, RSA PKCS, SM2), and the old pair's objects are dropped. Without the
// replacement each one decrypts what the key object's public values
// encrypted.
TEST_F(ObjectsChain, ADecryptionWhosePairAnotherProcessReplacedDecryptsNothing)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"od01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ktest::Worker& other = Host();
    ASSERT_EQ("0", h.Ask("init"));
    ASSERT_EQ("0", other.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::string plain = tqtest::toHex(std::vector<unsigned char>(kData, kData + 20));
    const struct
    {
        const char* alg;
        CK_MECHANISM_TYPE mech;
    } cases[] = {{"rsa", CKM_RSA_X_509}, {"rsa", CKM_RSA_PKCS}, {"sm2", CKM_SM2}};
    for (const auto& c : cases)
    {
        const std::string alg = c.alg, mech = std::to_string(c.mech);
        const std::string label = "dx" + alg + mech;
        SCOPED_TRACE(alg + " mechanism " + mech);
        const std::vector<std::string> g =
            ktest::words(h.Ask("genx " + hs + " " + alg + " " + label, 60000));
        ASSERT_EQ(3u, g.size());
        ASSERT_EQ("0", g[0]);
        const std::vector<std::string> enc =
            ktest::words(h.Ask("encfor " + hs + " " + g[2] + " " + mech, 30000));
        ASSERT_EQ(2u, enc.size());
        ASSERT_EQ("0", enc[0]);
        // The raw block of X.509 ends with the message.
        auto decrypted = [&](const std::string& answer)
        {
            const std::vector<std::string> d = ktest::words(answer);
            return d.size() == 2 && d[0] == "0" && d[1].size() >= plain.size() &&
                   d[1].compare(d[1].size() - plain.size(), plain.size(), plain) == 0;
        };
        ASSERT_EQ("0", h.Ask("dinit " + hs + " " + g[2] + " " + mech, 30000));
        EXPECT_TRUE(decrypted(h.Ask("dec " + hs + " " + enc[1], 30000)));
        ASSERT_EQ("0", h.Ask("dinit " + hs + " " + g[2] + " " + mech, 30000));
        // The other process replaces the pair (a session of its own lists
        // what was made since its last).
        const std::string os = Second(other.Ask("open " + s, 30000));
        const std::string theirs = Second(other.Ask("findcls " + os + " 3 " + label, 30000));
        ASSERT_EQ(std::string::npos, theirs.find_first_of(",-")) << theirs;
        ASSERT_EQ("0", other.Ask("destroy " + os + " " + theirs, 30000));
        ASSERT_EQ("0",
                  ktest::words(other.Ask("genx " + os + " " + alg + " " + label, 60000)).at(0));
        EXPECT_EQ("60 -", h.Ask("dec " + hs + " " + enc[1], 30000));
        EXPECT_EQ("0 -", h.Ask("findcls " + hs + " 3 " + label, 30000))
            << "the old pair's private key is dropped";
        // A new session lists the new pair, which decrypts what its own
        // public values encrypted.
        const std::string hn = Second(h.Ask("open " + s, 30000));
        const std::string now = Second(h.Ask("findcls " + hn + " 3 " + label, 30000));
        ASSERT_EQ(std::string::npos, now.find_first_of(",-?")) << now;
        const std::string c2 = Second(h.Ask("encfor " + hn + " " + now + " " + mech, 30000));
        ASSERT_EQ("0", h.Ask("dinit " + hn + " " + now + " " + mech, 30000));
        EXPECT_TRUE(decrypted(h.Ask("dec " + hn + " " + c2, 30000)));
    }
    EXPECT_EQ("0", other.Ask("fin"));
    EXPECT_EQ("0", h.Ask("fin"));
}

// Another program replaces a pair over and over (a PKCS#11 host process
// that destroys the label's exchange pair and generates it again, each round
// in a new session; then the token kernel's erase and a new pair in the
// container) while a host process signs, decrypts and unwraps with the pair
// of that label it finds anew each round: whatever moment a replacement
// falls on, each call answers as before or after it, 0 with the work of the
// pair its key object stands for (the signature verified by its public
// values, the message decrypted) or CKR_KEY_HANDLE_INVALID (an unwrapping:
// CKR_UNWRAPPING_KEY_HANDLE_INVALID), never CKR_DEVICE_ERROR or
// CKR_FUNCTION_FAILED. RSA and SM2; the counts are printed.
TEST_F(ObjectsChain, CallsUnderAnotherProgramsReplacementsAnswerAsBeforeOrAfterIt)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"or01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ktest::Worker& other = Host();
    ASSERT_EQ("0", h.Ask("init"));
    ASSERT_EQ("0", other.Ask("init"));
    const std::string os = Second(other.Ask("open " + s, 30000));
    ASSERT_EQ("0", ktest::words(h.Ask("open " + s, 30000)).at(0));
    const std::map<std::string, std::set<std::string>> allowed = {
        {"find", {"-"}},        {"sinit", {"0", "60"}}, {"sign", {"0", "60"}},
        {"dinit", {"0", "60"}}, {"dec", {"0", "60"}},   {"unwrap", {"0", "f0"}}};
    auto check = [&](const std::string& counts)
    {
        std::cout << "  " << counts << "\n";
        std::stringstream in(counts);
        for (std::string item; in >> item;)
        {
            const size_t colon = item.find(':'), eq = item.find('=');
            ASSERT_NE(std::string::npos, colon) << item;
            ASSERT_NE(std::string::npos, eq) << item;
            const std::string step = item.substr(0, colon),
                              code = item.substr(colon + 1, eq - colon - 1);
            EXPECT_EQ(1u, allowed.count(step) ? allowed.at(step).count(code) : 0u) << item;
        }
    };
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string label = "hm" + alg, sm2 = alg == "sm2" ? " sm2" : "";
        ASSERT_EQ("0",
                  ktest::words(other.Ask("genx " + os + " " + alg + " " + label, 60000)).at(0));
        ASSERT_TRUE(other.Send("churn " + s + " " + alg + " " + label + " 10"));
        check(h.Ask("hammer " + s + " " + alg + " " + label + " 12 sdu", 600000));
        const std::string churned = other.Receive(600000);
        std::cout << "  the other process: " << churned << "\n";
        EXPECT_EQ(std::string::npos, churned.find("gen:6")) << churned;
        // The kernel's replacements: signature pairs.
        const std::string kl = "hk" + alg;
        ASSERT_EQ("0", ktest::words(k.Ask("pair " + kl + sm2, 60000)).at(0));
        ASSERT_TRUE(k.Send("replace " + kl + " 12" + sm2));
        check(h.Ask("hammer " + s + " " + alg + " " + kl + " 12 s", 600000));
        EXPECT_EQ("0", k.Receive(600000));
    }
    EXPECT_EQ("0", other.Ask("fin"));
    EXPECT_EQ("0", h.Ask("fin"));
}

// The moments of another program's replacement of a pair, each one held
// while a host process calls on the pair's old handles: the pair erased on
// the card with its index still in the container, then its index out of the
// container (which goes with it), then an empty container of the name, then
// a new pair in it at the same card key index. At each moment a signature
// (in one part or in parts, RSA) or decryption begun before it and one
// begun then answer
// CKR_KEY_HANDLE_INVALID, an unwrapping CKR_UNWRAPPING_KEY_HANDLE_INVALID:
// never CKR_DEVICE_ERROR or CKR_FUNCTION_FAILED. RSA and SM2 exchange pairs.
TEST_F(ObjectsChain, EachMomentOfAReplacementAnswersThatTheKeyHandleIsInvalid)
{
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"om01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs0 = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> moments = {"erased on the card", "out of its container",
                                              "an empty container", "a new pair"};
    for (const std::string alg : {"rsa", "sm2"})
        for (size_t moment = 0; moment < moments.size(); ++moment)
        {
            SCOPED_TRACE(alg + ": " + moments[moment]);
            const std::string label = "mo" + alg + std::to_string(moment),
                              sm2 = alg == "sm2" ? " sm2" : "",
                              mech = std::to_string(alg == "sm2" ? CKM_SM2 : CKM_RSA_PKCS),
                              smech =
                                  std::to_string(alg == "sm2" ? CKM_SM2_SIGN : CKM_SHA256_RSA_PKCS);
            const std::vector<std::string> g =
                ktest::words(h.Ask("genx " + hs0 + " " + alg + " " + label, 60000));
            ASSERT_EQ(3u, g.size());
            ASSERT_EQ("0", g[0]);
            // Sessions that list the pair: one with operations begun.
            const std::string begun = Second(h.Ask("open " + s, 30000));
            const std::string later = Second(h.Ask("open " + s, 30000));
            const std::string parts = Second(h.Ask("open " + s, 30000));
            const std::string c = Second(h.Ask("encfor " + begun + " " + g[2] + " " + mech, 30000));
            if (alg == "rsa")
            {
                ASSERT_EQ("0", h.Ask("sinit " + parts + " " + g[2] + " " + smech, 30000));
                ASSERT_EQ("0", h.Ask("supd " + parts, 30000));
            }
            ASSERT_EQ("0", h.Ask("sinit " + begun + " " + g[2] + " " + smech, 30000));
            ASSERT_EQ("0", ktest::words(h.Ask("sone " + begun, 30000)).at(0));
            ASSERT_EQ("0", h.Ask("sinit " + begun + " " + g[2] + " " + smech, 30000));
            ASSERT_EQ("0", h.Ask("dinit " + begun + " " + g[2] + " " + mech, 30000));
            std::string envelope;
            if (alg == "sm2")
            {
                envelope = Second(h.Ask("envfor " + later + " " + g[2], 30000));
                ASSERT_NE("-", envelope);
            }
            // The replacement up to the moment.
            ASSERT_EQ("0", ktest::words(k.Ask("cardoff " + label + " 4", 30000)).at(0));
            if (moment >= 1)
            {
                ASSERT_EQ("0", ktest::words(k.Ask("cutidx " + label + " 4", 30000)).at(0));
                EXPECT_EQ(std::string::npos, k.Ask("containers", 30000).find(label + ":"));
            }
            if (moment >= 2)
            {
                ASSERT_EQ("0", k.Ask("mkcontainer " + label + sm2, 30000));
            }
            if (moment >= 3)
            {
                ASSERT_EQ("0", ktest::words(k.Ask("newpair " + label + " 1" + sm2, 60000)).at(0));
            }
            EXPECT_EQ("60 -", h.Ask("sone " + begun, 30000)) << "a signature begun before";
            if (alg == "rsa")
            {
                EXPECT_EQ("60 -", h.Ask("sfin " + parts, 30000)) << "a signature in parts";
            }
            EXPECT_EQ("60 -", h.Ask("dec " + begun + " " + c, 30000))
                << "a decryption begun before";
            EXPECT_EQ("60", h.Ask("sinit " + later + " " + g[2] + " " + smech, 30000));
            EXPECT_EQ("60", h.Ask("dinit " + later + " " + g[2] + " " + mech, 30000));
            if (alg == "sm2")
            {
                EXPECT_EQ("f0 0", h.Ask("unwrap " + later + " " + g[2] + " " + envelope, 30000));
            }
            EXPECT_EQ("0", h.Ask("close " + begun, 30000));
            EXPECT_EQ("0", h.Ask("close " + later, 30000));
            EXPECT_EQ("0", h.Ask("close " + parts, 30000));
            // The key as it was: no container of the label.
            if (moment == 3)
            {
                EXPECT_EQ("0", ktest::words(k.Ask("cardoff " + label + " 4", 30000)).at(0));
            }
            if (moment == 0 || moment == 3)
            {
                EXPECT_EQ("0", ktest::words(k.Ask("cutidx " + label + " 4", 30000)).at(0));
            }
            if (moment == 2)
            {
                EXPECT_EQ("0", k.Ask("rmcontainer " + label, 30000));
            }
        }
    EXPECT_EQ("0", h.Ask("fin"));
}

// A write whose object record the key refuses (the write's last UPDATE
// BINARY answers 6F00) answers that failure and leaves the key as it was:
// its pairs, container table and object records. The calls: C_CreateObject
// of a token RSA and SM2 private key, C_GenerateKeyPair, C_CreateObject of the public
// key of a pair whose public key was destroyed, and C_SetAttributeValue of
// a token key's CKA_ID (the object keeps its ID). A later process lists
// nothing of the refused writes. Each call goes once first as it should,
// which tells its number of UPDATE BINARY commands.
TEST_F(ObjectsChain, AWriteWhoseRecordTheKeyRefusesLeavesTheKeyAsItWas)
{
    // Room for a container of each write.
    const std::string config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    const size_t at = config.find("MaxContainerCount = 5");
    ASSERT_NE(std::string::npos, at);
    struct Restore
    {
        std::string text;
        ~Restore() { tqtest::replaceFile(TQ_PATH_CONFIG_FILE, text); }
    } restore{config};
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE,
                        config.substr(0, at) + "MaxContainerCount = 12" + config.substr(at + 21));
    // The login's PIN cached for the destroys.
    CachedPins cached;
    ASSERT_TRUE(cached.ok);
    Keys({{"ok01", {"--user-pin", kUserPin, "--pin-changed", "--containers", "12"}}});
    const std::string s = std::to_string(m_slots[0]);
    const std::string priv = std::to_string(CKO_PRIVATE_KEY), pub = std::to_string(CKO_PUBLIC_KEY);
    keysim::KeysimClient& key = Key(0);
    auto holds = [&] {
        return key.InfoValue("keypairs") + "\n" + key.Control("file 0003") +
               key.Control("file 0004");
    };
    auto updates = [&]
    {
        int n = 0;
        for (const keysim::LogLine& l : key.Log())
            if (l.command.size() >= 4 && l.command.compare(2, 2, "D6") == 0)
                ++n;
        return n;
    };
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    // Two pairs whose public keys were written and destroyed.
    std::map<std::string, std::string> values;
    for (const std::string label : {"pubA", "pubB"})
    {
        const std::vector<std::string> made =
            ktest::words(h.Ask("import " + hs + " rsa " + label, 60000));
        ASSERT_EQ(4u, made.size());
        ASSERT_EQ("0", made[0]);
        values[label] = made[2] + " " + made[3];
        const std::string p =
            Second(h.Ask("pubkey " + hs + " rsa " + values[label] + " 1 " + label));
        ASSERT_EQ("0", h.Ask("destroy " + hs + " " + p, 30000));
    }
    const std::string idKey = Second(h.Ask("import " + hs + " rsa setid", 60000));
    // call, what it writes as it should, what it writes refused
    const struct
    {
        const char* call;
        std::string good, refused;
    } cases[] = {
        {"C_CreateObject of a private key", "import " + hs + " rsa made",
         "import " + hs + " rsa refused"},
        {"C_CreateObject of an SM2 private key", "import " + hs + " sm2 made2",
         "import " + hs + " sm2 refused2"},
        {"C_GenerateKeyPair", "gen " + hs + " rsa genmade 1", "gen " + hs + " rsa genrefused 1"},
        {"C_CreateObject of a public key", "pubkey " + hs + " rsa " + values["pubA"] + " 1 pubA",
         "pubkey " + hs + " rsa " + values["pubB"] + " 1 pubB"},
        {"C_SetAttributeValue", "setid " + hs + " " + idKey + " 612331",
         "setid " + hs + " " + idKey + " 622331"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.call);
        key.Control("log clear");
        ASSERT_EQ("0", ktest::words(h.Ask(c.good, 60000)).at(0));
        const int n = updates();
        ASSERT_GE(n, 1);
        const std::string before = holds();
        ASSERT_EQ("ok\n",
                  key.Control("inject 6F00 skip " + std::to_string(n - 1) + " count 1 ins D6"));
        const std::string answer = h.Ask(c.refused, 60000);
        key.Control("inject clear");
        std::string injected;
        for (const keysim::LogLine& l : key.Log())
            if (l.injected)
                injected += l.command.substr(0, 8) + ":" + l.answer;
        std::cout << c.call << ": " << n << " UPDATE BINARY; refused (" << injected
                  << "): " << answer << "\n";
        EXPECT_NE("0", ktest::words(answer).at(0));
        EXPECT_NE("", injected);
        const std::string after = holds();
        size_t at = 0;
        while (at < before.size() && at < after.size() && before[at] == after[at])
            ++at;
        EXPECT_EQ(before.size(), at) << "the key as it was; from " << at << ": "
                                     << before.substr(at, 96) << " / " << after.substr(at, 96);
        EXPECT_EQ(before.size(), after.size());
    }
    EXPECT_EQ("0 612331", h.Ask("get " + hs + " " + idKey + " " + std::to_string(CKA_ID)))
        << "the object's ID as the write that went left it";
    // A later process lists what the writes that went wrote, nothing of the
    // refused ones.
    ASSERT_EQ("0", h.Ask("fin"));
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hl = Second(h.Ask("open " + s, 30000));
    for (const std::string label : {"made", "made2", "genmade"})
        EXPECT_NE("0 -", h.Ask("findcls " + hl + " " + priv + " " + label, 30000)) << label;
    for (const std::string label : {"refused", "refused2", "genrefused"})
        EXPECT_EQ("0 -", h.Ask("findcls " + hl + " " + priv + " " + label, 30000)) << label;
    EXPECT_NE("0 -", h.Ask("findcls " + hl + " " + pub + " pubA", 30000));
    EXPECT_EQ("0 -", h.Ask("findcls " + hl + " " + pub + " pubB", 30000));
    const std::string listedId = Second(h.Ask("findcls " + hl + " " + priv + " setid", 30000));
    EXPECT_EQ("0 612331", h.Ask("get " + hl + " " + listedId + " " + std::to_string(CKA_ID)));
    ASSERT_EQ("0", h.Ask("fin"));
}
