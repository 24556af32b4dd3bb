// Transaction signing through the kernel's exports over the real chain
// (ChainSupport.h): the data go to the key in blocks, the key shows them and
// waits for its button (pressed, refused or left alone through its control
// channel), and the press status delivers the signature, which OpenSSL
// verifies with the public key the kernel read from the key.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ChainSupport.h"
#include "TQSoftAlgApi.h"
#include "TestFiles.h"
#include "KernelReference.h"
#include "KeyPairReference.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TranFormSupport.h"
#include "tq_paths.h"

namespace
{
using ktest::hexCode;
using ktest::words;
using trantest::B;
using trantest::Bytes;

const std::string kUser = "907352";
const std::string kDefaultId = "1234567812345678";

std::vector<void*> g_keys;

void* keyAt(const std::string& w)
{
    size_t i = static_cast<size_t>(std::stoul(w));
    return i < g_keys.size() ? g_keys[i] : nullptr;
}

std::string hexOf(const unsigned char* p, unsigned long n)
{
    return kref::hex(kref::Bytes(p, p + n));
}

std::string orDash(const std::string& s)
{
    return s.empty() ? "-" : s;
}

Bytes unDash(const std::string& s)
{
    return s == "-" ? Bytes() : kref::unhex(s);
}

// A buffer argument: "-" no buffer and no length, "n" a length without a
// buffer, else a buffer of that many bytes.
struct Room
{
    explicit Room(const std::string& w) : none(w == "-"), noBuffer(w == "n" || none)
    {
        len = noBuffer ? 0 : std::stoul(w);
        buf.resize(len + 1);
    }
    unsigned char* data() { return noBuffer ? nullptr : buf.data(); }
    unsigned long* size() { return none ? nullptr : &len; }
    std::string answer(unsigned long rc) const
    {
        return hexCode(rc) + " " + std::to_string(len) + " " +
               (rc == 0 ? hexOf(buf.data(), len) : "-");
    }
    bool none, noBuffer;
    unsigned long len;
    std::vector<unsigned char> buf;
};

std::string work(const std::string& line)
{
    ktest::ChainCommand cmd;
    std::string out;
    if (ktest::chainCommand(line, &cmd, &out))
        return out;
    const std::vector<std::string>& w = cmd.w;
    const std::string& c = w[0];
    void* h = cmd.h;
    if (c == "verify")
        return hexCode(TQToken_VerifyPin(h, 1, w[2].c_str(), w[2].size()));
    if (c == "serial")
    {
        char serial[64] = {0};
        unsigned long n = sizeof serial - 1;
        unsigned long rc = TQToken_GetDeviceSerialNumber(h, serial, &n);
        return rc == 0 ? std::string(serial) : hexCode(rc);
    }
    if (c == "nocontainer")  // a fresh key lists no container
    {
        unsigned long start = 0;
        void* hc = nullptr;
        return hexCode(TQToken_EnumContainer(h, 0xFFFFFFFF, &start, &hc));
    }
    if (c == "tries")
    {
        unsigned long n = 0;
        return hexCode(TQToken_GetPinRetryNum(h, 1, &n));
    }
    if (c == "gen")  // gen H ALG BITS: the key index and its public-key blob
    {
        void* k = nullptr;
        unsigned long rc =
            TQToken_GenAsymKey(h, std::stoul(w[2], nullptr, 16), std::stoul(w[3]), 2, 1, &k);
        if (rc != 0)
            return hexCode(rc);
        unsigned char blob[600];
        unsigned long n = sizeof blob;
        rc = TQToken_GetKeyAttr(k, nullptr, 2, blob, &n);
        g_keys.push_back(k);
        return hexCode(rc) + " " + std::to_string(g_keys.size() - 1) + " " + hexOf(blob, n);
    }
    if (c == "des")
    {
        void* k = nullptr;
        unsigned long rc = TQToken_GenSessionKey(h, TQ_ALG_DES, 64, nullptr, 0, 0, &k);
        g_keys.push_back(k);
        return hexCode(rc) + " " + std::to_string(g_keys.size() - 1);
    }
    if (c == "tocard")  // tocard H K HASH DATA: what the key gets and what the host shows
    {
        Bytes data = kref::unhex(w[4]);
        unsigned char card[8192], shown[8192];
        unsigned long cardLen = sizeof card, shownLen = sizeof shown;
        unsigned long r =
            TQToken_IsTranHashMethByHandle(h, keyAt(w[2]), std::stoul(w[3]), data.data(),
                                           data.size(), 0, card, &cardLen, shown, &shownLen);
        return std::to_string(r) + " " + orDash(hexOf(card, cardLen)) + " " +
               orDash(hexOf(shown, shownLen));
    }
    if (c == "nego")
        return hexCode(
            TQToken_NegotiateTransaction(keyAt(w[1]), std::stoul(w[2]), 1, 1, nullptr, 0));
    if (c == "send")  // send K DATA: blocks of 192 bytes from 1, stopping at a failure
    {
        Bytes data = kref::unhex(w[2]);
        std::string codes;
        for (size_t at = 0, no = 1; at < data.size(); at += 192, ++no)
        {
            unsigned char reply[260];
            unsigned long replyLen = sizeof reply;
            unsigned long n = static_cast<unsigned long>(std::min<size_t>(192, data.size() - at));
            unsigned long rc =
                TQToken_SignTransaction(keyAt(w[1]), no, data.data() + at, n, reply, &replyLen);
            codes += (codes.empty() ? "" : ",") + hexCode(rc);
            if (rc != 0)
                break;
        }
        return codes;
    }
    if (c == "block")  // block K NO LEN
    {
        Bytes data(std::stoul(w[3]), 0x5A);
        unsigned char reply[260];
        unsigned long replyLen = sizeof reply;
        return hexCode(TQToken_SignTransaction(keyAt(w[1]), std::stoul(w[2]), data.data(),
                                               data.size(), reply, &replyLen));
    }
    if (c == "end")
        return hexCode(TQToken_TransactionEnd(keyAt(w[1])));
    if (c == "sig")  // sig K ROOM
    {
        Room r(w[2]);
        return r.answer(TQToken_GetTranSignature(keyAt(w[1]), r.data(), r.size()));
    }
    if (c == "press")  // press H ROOM
    {
        Room r(w[2]);
        return r.answer(TQToken_GetDevicePressStatus(h, r.data(), r.size()));
    }
    if (c == "cancel")
        return hexCode(TQToken_CancelTransaction());
    return "?";
}

// Program 1801's XML with displayed fields, and the forms around it.
std::string tradeXml(size_t padding)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TRADEDATA>"
           "<FIELD NAME=\"Payee\" VALUE=\"ACME Ltd\" DISPLAYONSCREEN=\"TRUE\"/>"
           "<FIELD NAME=\"Amount\" VALUE=\"10.00\" DISPLAYONSCREEN=\"TRUE\"/>"
           "<FIELD NAME=\"Memo\" VALUE=\"" +
           std::string(padding, 'm') + "\" DISPLAYONSCREEN=\"FALSE\"/></TRADEDATA>";
}

const std::string kSecond = "AMOUNT PAYEE " + std::string(180, 'x');

// The public keys of a key-value blob as the kernel reads it from the key.
pkref::Pkey rsaPublicOf(const Bytes& blob, int bits)
{
    const size_t k = static_cast<size_t>(bits) / 8;
    if (blob.size() != sizeof(R_RSA_PUBLIC_KEY))
        return pkref::Pkey();
    return pkref::RsaPublic(Bytes(blob.begin() + 8 + 256 - k, blob.begin() + 8 + 256));
}

pkref::Pkey sm2PublicOf(const Bytes& blob)
{
    if (blob.size() != sizeof(_SM2PUBLICKEYBLOB))
        return pkref::Pkey();
    return pkref::Sm2Public(Bytes(blob.begin() + 8 + 32, blob.begin() + 8 + 64),
                            Bytes(blob.begin() + 8 + 64 + 32, blob.end()));
}

class TransactionChain : public ktest::ChainFixture
{
protected:
    struct Key
    {
        std::string index;
        Bytes blob;
    };
    // The daemon worker with the keys open and the user PIN verified; their
    // handle indexes in the order of the keys.
    std::vector<std::string> Keys(const std::vector<std::vector<std::string>>& keyArgs)
    {
        std::vector<std::string> units;
        for (size_t i = 0; i < keyArgs.size(); ++i)
        {
            units.push_back("tr0" + std::to_string(i + 1));
            std::vector<std::string> args = {"--settings", TQ_PATH_CONFIG_FILE};
            args.insert(args.end(), keyArgs[i].begin(), keyArgs[i].end());
            AddKey(units.back(), args);
        }
        m_daemon = &Bind(1, work);
        StartDaemon(*m_daemon, keyArgs.size());
        std::map<int, std::string> bySlot = Enum(*m_daemon, keyArgs.size());
        std::vector<std::string> handles(units.size());
        for (const auto& s : bySlot)
        {
            EXPECT_EQ(m_daemon->Ask("open " + s.second), "0");
            EXPECT_EQ(m_daemon->Ask("verify " + s.second + " " + kUser), "0");
            EXPECT_EQ(m_daemon->Ask("nocontainer " + s.second), "10000600");
            std::string serial = m_daemon->Ask("serial " + s.second);
            for (size_t i = 0; i < units.size(); ++i)
                if (serial.find(units[i]) != std::string::npos)
                    handles[i] = s.second;
        }
        for (const std::string& h : handles)
            EXPECT_FALSE(h.empty()) << "a key without a handle";
        return handles;
    }
    Key Generate(const std::string& h, unsigned long alg, unsigned long bits)
    {
        char a[16];
        snprintf(a, sizeof a, "%lx", alg);
        std::vector<std::string> r =
            words(m_daemon->Ask("gen " + h + " " + a + " " + std::to_string(bits)));
        EXPECT_EQ(r.size(), 3u);
        EXPECT_EQ(r.empty() ? "" : r[0], "0");
        return r.size() == 3 ? Key{r[1], kref::unhex(r[2])} : Key{"999", Bytes()};
    }
    // What the kernel makes of the data for the key: the bytes and the display list.
    std::pair<Bytes, Bytes> ToCard(const std::string& h, const Key& k, unsigned long hash,
                                   const Bytes& data)
    {
        std::vector<std::string> r = words(m_daemon->Ask(
            "tocard " + h + " " + k.index + " " + std::to_string(hash) + " " + kref::hex(data)));
        EXPECT_EQ(r.size(), 3u);
        EXPECT_EQ(r.empty() ? "" : r[0], "1") << "a transaction for the key's program";
        return r.size() == 3 ? std::make_pair(unDash(r[1]), unDash(r[2]))
                             : std::make_pair(Bytes(), Bytes());
    }
    // Start, blocks, end: each call's result.
    std::string Send(const Key& k, unsigned long hash, const Bytes& toCard)
    {
        std::string start = m_daemon->Ask("nego " + k.index + " " + std::to_string(hash));
        std::string blocks = m_daemon->Ask("send " + k.index + " " + kref::hex(toCard));
        return start + " " + blocks + " " + m_daemon->Ask("end " + k.index);
    }
    // The press status's result and signature.
    std::pair<std::string, Bytes> PressStatus(const std::string& h, const std::string& room)
    {
        std::vector<std::string> r = words(m_daemon->Ask("press " + h + " " + room));
        EXPECT_EQ(r.size(), 3u);
        return r.size() == 3 ? std::make_pair(r[0], r[2] == "-" ? Bytes() : kref::unhex(r[2]))
                             : std::make_pair(std::string("?"), Bytes());
    }
    // The C0 38 blocks the key received, joined, and their count.
    static std::pair<Bytes, size_t> BlocksOnTheKey(ktest::ChainKey& key)
    {
        Bytes joined;
        size_t count = 0;
        for (const keysim::LogLine& l : key.control.Log())
        {
            if (l.mode != "sm" || l.command.compare(0, 8, "C0380000") != 0)
                continue;
            Bytes c = kref::unhex(l.command);
            joined.insert(joined.end(), c.begin() + 5, c.end());
            ++count;
        }
        return {joined, count};
    }
    static std::string LastPressStatusCommand(ktest::ChainKey& key)
    {
        std::string last;
        for (const keysim::LogLine& l : key.control.Log())
            if (l.mode == "sm" && l.command.size() == 10 &&
                (l.command[0] == 'D' || l.command[0] == '9'))
                last = l.command;
        return last;
    }
    ktest::Worker* m_daemon = nullptr;
};
}  // namespace

// Program 1801 with an RSA and an SM2 key: the package goes in blocks, the
// end is accepted, the signature poll says the key waits for its button, the
// key shows the text, and after the press the press status delivers the
// signature. RSA: over the SHA-256 of the whole form; SM2: over Z and the
// hashed part, which the key finished from the kernel's SM3 chaining value.
TEST_F(TransactionChain, Program1801WithRsaAndSm2KeysSignsAfterThePress)
{
    std::vector<std::string> hs = Keys({{}});
    ASSERT_EQ(hs.size(), 1u);
    const std::string h = hs[0];
    ktest::ChainKey& key = *m_keys[0];
    const struct
    {
        unsigned long alg, bits, hash;
    } cases[] = {{TQ_ALG_RSA, 2048, TQ_ALG_SHA256}, {TQ_ALG_SM2, 256, TQ_ALG_SM3}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hash);
        Key k = Generate(h, c.alg, c.bits);
        Bytes form;
        size_t hashed = 0;
        if (c.alg == TQ_ALG_RSA)
        {
            trantest::RsaForm f;
            f.xml = tradeXml(100);
            f.second = kSecond;
            form = f.build();
        }
        else
        {
            trantest::Sm2Form f;
            f.xml = tradeXml(150);
            f.second = kSecond;
            form = f.build();
            hashed = form.size() - kSecond.size();
        }
        std::pair<Bytes, Bytes> toCard = ToCard(h, k, c.hash, form);
        ASSERT_GT(toCard.first.size(), 192u) << "more than one block";
        ASSERT_FALSE(toCard.second.empty()) << "a display list";
        key.control.Control("log clear");

        EXPECT_EQ(Send(k, c.hash, toCard.first), "0 0,0 0");
        std::pair<Bytes, size_t> sent = BlocksOnTheKey(key);
        EXPECT_EQ(sent.second, 2u);
        EXPECT_EQ(sent.first, toCard.first) << "the key got the package block by block";

        EXPECT_EQ(m_daemon->Ask("sig " + k.index + " 512"), "10000509 0 -");
        EXPECT_EQ(key.control.InfoValue("transaction"), "confirm");
        EXPECT_EQ(key.control.InfoValue("display"), kSecond);
        EXPECT_EQ(PressStatus(h, "512").first, "10000509") << "not pressed yet";
        ASSERT_EQ(key.control.Control("button press"), "ok\n");
        std::pair<std::string, Bytes> signed_ = PressStatus(h, "512");
        ASSERT_EQ(signed_.first, "0");
        if (c.alg == TQ_ALG_RSA)
        {
            pkref::Pkey pub = rsaPublicOf(k.blob, 2048);
            ASSERT_TRUE(pub);
            EXPECT_EQ(signed_.second.size(), 256u);
            EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA256", pkref::Digest("SHA256", form),
                                               signed_.second));
        }
        else
        {
            pkref::Pkey pub = sm2PublicOf(k.blob);
            ASSERT_TRUE(pub);
            Bytes part(form.begin(), form.begin() + static_cast<long>(hashed));
            ASSERT_GT(part.size() + 32, 64u) << "the kernel compressed whole blocks";
            EXPECT_TRUE(pkref::Sm2VerifyMessage(pub.get(), kDefaultId, part, signed_.second));
        }
        EXPECT_EQ(LastPressStatusCommand(key), "D03C000000")
            << "the press status repeats the signature poll's header";
        EXPECT_EQ(m_daemon->Ask("sig " + k.index + " 512"), "10000503 0 -") << "it has ended";
    }
}

// Refused on the key, left alone past the key's button time-out, and a key
// that asks for the user PIN first; a second transaction while one is open
// is refused and the first completes.
TEST_F(TransactionChain, RefusedTimedOutPinNeededAndOneAtATime)
{
    std::vector<std::string> hs =
        Keys({{"--program-id", "1101"}, {"--program-id", "1101", "--button-timeout", "1"}});
    ASSERT_EQ(hs.size(), 2u);
    const std::string h = hs[0];
    ktest::ChainKey& key = *m_keys[0];
    Key rsa = Generate(h, TQ_ALG_RSA, 1024);
    Key sm2 = Generate(h, TQ_ALG_SM2, 256);
    pkref::Pkey rsaPub = rsaPublicOf(rsa.blob, 1024);
    ASSERT_TRUE(rsaPub);
    const Bytes data = B("pay 10.00 to ACME");

    EXPECT_EQ(Send(rsa, TQ_ALG_SHA1, data), "0 0 0");
    EXPECT_EQ(m_daemon->Ask("sig " + rsa.index + " 512"), "10000509 0 -");
    ASSERT_EQ(key.control.Control("button refuse"), "ok\n");
    EXPECT_EQ(PressStatus(h, "512").first, "10000502");

    // The second key times out after a second without a press.
    Key quick = Generate(hs[1], TQ_ALG_RSA, 1024);
    EXPECT_EQ(Send(quick, TQ_ALG_SHA1, data), "0 0 0");
    std::string state;
    for (long deadline = tqtest::NowMs() + 10000; tqtest::NowMs() < deadline; tqtest::SleepMs(200))
        if ((state = PressStatus(hs[1], "512").first) != "10000509")
            break;
    EXPECT_EQ(state, "10000505") << "no press within the key's button time-out";

    // The PIN: a wrong verification ends the security state.
    EXPECT_NE(m_daemon->Ask("verify " + h + " 000000"), "0");
    EXPECT_EQ(Send(rsa, TQ_ALG_SHA256, data), "0 0 0");
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    EXPECT_EQ(m_daemon->Ask("sig " + rsa.index + " 512"), "10000504 0 -");
    EXPECT_EQ(PressStatus(h, "512").first, "10000504");
    ASSERT_EQ(m_daemon->Ask("verify " + h + " " + kUser), "0");
    std::pair<std::string, Bytes> after = PressStatus(h, "512");
    ASSERT_EQ(after.first, "0");
    EXPECT_TRUE(pkref::RsaVerifyDigest(rsaPub.get(), "SHA256", pkref::Digest("SHA256", data),
                                       after.second));

    // One at a time.
    ASSERT_EQ(m_daemon->Ask("nego " + rsa.index + " 5"), "0");
    EXPECT_EQ(m_daemon->Ask("nego " + sm2.index + " 16"), hexCode(TQ_ERROR_ALL_ONES))
        << "another one is open";
    EXPECT_EQ(m_daemon->Ask("send " + rsa.index + " " + kref::hex(data)), "0");
    EXPECT_EQ(m_daemon->Ask("end " + rsa.index), "0");
    EXPECT_EQ(m_daemon->Ask("sig " + rsa.index + " 512"), "10000509 0 -");
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    after = PressStatus(h, "512");
    ASSERT_EQ(after.first, "0");
    EXPECT_TRUE(pkref::RsaVerifyDigest(rsaPub.get(), "SHA256", pkref::Digest("SHA256", data),
                                       after.second));
}

// Two keys in one process, one transaction after the other with press-status
// polls and other commands in between: each press status repeats its own
// key's last command and delivers that key's signature.
TEST_F(TransactionChain, TwoKeysInOneProcessEachGetTheirOwnSignature)
{
    std::vector<std::string> hs = Keys({{"--program-id", "1101"}, {"--program-id", "1101"}});
    ASSERT_EQ(hs.size(), 2u);
    Key a = Generate(hs[0], TQ_ALG_RSA, 1024), b = Generate(hs[1], TQ_ALG_SM2, 256);
    const Bytes dataA = B("first key's transfer"), dataB = B("second key's transfer");
    EXPECT_EQ(Send(a, TQ_ALG_SHA256, dataA), "0 0 0");
    EXPECT_EQ(m_daemon->Ask("sig " + a.index + " 512"), "10000509 0 -");
    EXPECT_EQ(PressStatus(hs[0], "512").first, "10000509");
    EXPECT_EQ(Send(b, TQ_ALG_SM3, dataB), "0 0 0");
    EXPECT_EQ(m_daemon->Ask("sig " + b.index + " 512"), "10000509 0 -");
    EXPECT_EQ(m_daemon->Ask("tries " + hs[1]), "0") << "the second key's last command changes";
    EXPECT_EQ(PressStatus(hs[0], "512").first, "10000509");

    ASSERT_EQ(m_keys[0]->control.Control("button press"), "ok\n");
    ASSERT_EQ(m_keys[1]->control.Control("button press"), "ok\n");
    std::pair<std::string, Bytes> sigA = PressStatus(hs[0], "512");
    std::pair<std::string, Bytes> sigB = PressStatus(hs[1], "512");
    ASSERT_EQ(sigA.first, "0");
    ASSERT_EQ(sigB.first, "0");
    EXPECT_EQ(LastPressStatusCommand(*m_keys[0]), "D03C000000");
    EXPECT_EQ(LastPressStatusCommand(*m_keys[1]), "D022020200");
    pkref::Pkey pubA = rsaPublicOf(a.blob, 1024), pubB = sm2PublicOf(b.blob);
    ASSERT_TRUE(pubA && pubB);
    EXPECT_TRUE(
        pkref::RsaVerifyDigest(pubA.get(), "SHA256", pkref::Digest("SHA256", dataA), sigA.second));
    EXPECT_TRUE(pkref::Sm2VerifyMessage(pubB.get(), kDefaultId, dataB, sigB.second));
}

// The arguments refused before any card traffic, a signature that does not
// fit the caller's buffer, and a cancellation that leaves the key's
// transaction alone.
TEST_F(TransactionChain, RefusedArgumentsAndTheSignatureBuffer)
{
    std::vector<std::string> hs = Keys({{"--program-id", "1101"}});
    ASSERT_EQ(hs.size(), 1u);
    const std::string h = hs[0];
    ktest::ChainKey& key = *m_keys[0];
    Key rsa = Generate(h, TQ_ALG_RSA, 1024), sm2 = Generate(h, TQ_ALG_SM2, 256);
    std::vector<std::string> des = words(m_daemon->Ask("des " + h));
    ASSERT_EQ(des.size(), 2u);
    ASSERT_EQ(des[0], "0");
    key.control.Control("log clear");
    const struct
    {
        std::string ask, code;
    } cases[] = {
        {"block " + rsa.index + " 1 193", "10000007"}, {"block " + rsa.index + " 0 10", "10000007"},
        {"nego " + sm2.index + " 5", "10000007"},      {"nego " + rsa.index + " 16", "10000007"},
        {"nego " + des[1] + " 5", "10000004"},         {"end " + des[1], "10000004"},
        {"sig " + des[1] + " 512", "10000004 512 -"},  {"press 999 512", "10000007 512 -"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_daemon->Ask(c.ask), c.code) << c.ask;
    EXPECT_TRUE(key.control.Log().empty()) << "nothing went to the key";

    EXPECT_EQ(Send(rsa, TQ_ALG_SHA1, B("data")), "0 0 0");
    EXPECT_EQ(m_daemon->Ask("cancel"), "0");
    EXPECT_EQ(key.control.InfoValue("transaction"), "confirm") << "the key's transaction stays";
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    // The key gives the signature once: one that does not fit is kept for the
    // next call of the device, so that the two-call length pattern works.
    EXPECT_EQ(m_daemon->Ask("press " + h + " n"), "10000005 128 -")
        << "no buffer: the signature's length, not a success";
    EXPECT_EQ(m_daemon->Ask("press " + h + " 127"), "10000005 128 -") << "still kept";
    key.control.Control("log clear");
    std::vector<std::string> kept = words(m_daemon->Ask("sig " + rsa.index + " 512"));
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], "0");
    EXPECT_EQ(kept[1], "128");
    pkref::Pkey pub = rsaPublicOf(rsa.blob, 1024);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA1", pkref::Digest("SHA1", B("data")),
                                       kref::unhex(kept[2])));
    EXPECT_TRUE(key.control.Log().empty()) << "the kept signature, not the key's";
    EXPECT_EQ(m_daemon->Ask("sig " + rsa.index + " 512"), "10000503 0 -") << "it has ended";
    // A new transaction drops a signature nobody fetched.
    EXPECT_EQ(Send(rsa, TQ_ALG_SHA1, B("data")), "0 0 0");
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    EXPECT_EQ(m_daemon->Ask("press " + h + " 16"), "10000005 128 -");
    EXPECT_EQ(Send(rsa, TQ_ALG_SHA1, B("more")), "0 0 0");
    EXPECT_EQ(m_daemon->Ask("sig " + rsa.index + " 512"), "10000509 0 -")
        << "the new transaction waits for its button";
    ASSERT_EQ(key.control.Control("button press"), "ok\n");
    std::vector<std::string> fresh = words(m_daemon->Ask("press " + h + " 512"));
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(fresh[0], "0");
    EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA1", pkref::Digest("SHA1", B("more")),
                                       kref::unhex(fresh[2])));

    // Card answers the key gives in rarer states, each mapped for the poller.
    const struct
    {
        const char *inject, *ask, *code;
    } states[] = {
        {"inject 63C2 ins 3C", "sig", "10000419 0 -"},
        {"inject 6983 ins 3C", "sig", "10000412 0 -"},
        {"inject D100 ins 3C", "sig", "10000500 0 -"},
        {"inject 9003 cla D0", "press", "1000050a 0 -"},
        {"inject 66FE ins 3A", "end", "10000503"},
    };
    for (const auto& st : states)
    {
        ASSERT_EQ(key.control.Control(st.inject), "ok\n");
        std::string ask = std::string(st.ask) == "press" ? "press " + h + " 512"
                          : std::string(st.ask) == "sig" ? "sig " + rsa.index + " 512"
                                                         : "end " + rsa.index;
        EXPECT_EQ(m_daemon->Ask(ask), st.code) << st.inject;
    }
}

namespace
{
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

// A bank package of program 1001 signed on the key after the press, wrapped
// by the software library's signed-data builder with a certificate of the
// key's public key: `openssl cms -verify` accepts it and gives the package back.
TEST_F(TransactionChain, Program1001PackageSignedIntoAttachedPkcs7)
{
    std::vector<std::string> hs = Keys({{"--program-id", "1001"}});
    ASSERT_EQ(hs.size(), 1u);
    const std::string h = hs[0];
    Key k = Generate(h, TQ_ALG_RSA, 2048);
    pkref::Pkey pub = rsaPublicOf(k.blob, 2048);
    ASSERT_TRUE(pub);
    Bytes package = trantest::bankPackage("head", std::string(300, 'f'), "<form>pay</form>");
    std::pair<Bytes, Bytes> toCard = ToCard(h, k, TQ_ALG_SHA256, package);
    ASSERT_EQ(toCard.first, package) << "the package goes to the key as it is";
    EXPECT_EQ(Send(k, TQ_ALG_SHA256, package), "0 0,0 0");
    EXPECT_EQ(m_daemon->Ask("sig " + k.index + " 512"), "10000509 0 -");
    ASSERT_EQ(m_keys[0]->control.Control("button press"), "ok\n");
    std::pair<std::string, Bytes> signed_ = PressStatus(h, "512");
    ASSERT_EQ(signed_.first, "0");
    ASSERT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA256", pkref::Digest("SHA256", package),
                                       signed_.second));

    // A certificate of the key's public key under a CA of the test.
    const std::string dir = std::string(CHAIN_WORK) + "/p7";
    tqtest::mkdirs(dir);
    {
        FILE* f = fopen((dir + "/holder.pub.pem").c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(PEM_write_PUBKEY(f, pub.get()), 1);
        fclose(f);
    }
    tqtest::writeFile(dir + "/holder.ext", "basicConstraints = CA:FALSE\n");
    ASSERT_TRUE(run("cd '" + dir +
                    "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                    "-subj /CN=TransactionTestCA -days 2"));
    ASSERT_TRUE(run("cd '" + dir +
                    "' && openssl req -new -newkey rsa:1024 -nodes -keyout any.key -subj "
                    "/CN=Holder -out holder.csr"));
    ASSERT_TRUE(run("cd '" + dir +
                    "' && openssl x509 -req -in holder.csr -CA ca.pem -CAkey ca.key "
                    "-CAcreateserial -force_pubkey holder.pub.pem -days 2 -outform DER "
                    "-extfile holder.ext -out holder.der"));
    std::string certText = tqtest::readFile(dir + "/holder.der");
    Bytes cert(certText.begin(), certText.end());
    ASSERT_FALSE(cert.empty());

    std::string text(1 << 16, '\0');
    unsigned long textLen = text.size();
    ASSERT_EQ(TQCreateP7(TQ_P7_OIDSET_GM, TQ_P7_MODE_ATTACHED, TQ_P7_ALG_RSA, TQ_ALG_SHA256,
                         package.data(), package.size(), cert.data(), signed_.second.data(),
                         signed_.second.size(), &text[0], &textLen),
              0u);
    text.resize(textLen);
    Bytes p7(text.size());
    unsigned int p7Len = static_cast<unsigned int>(p7.size());
    ASSERT_EQ(
        TQBase64Decode(text.data(), static_cast<unsigned int>(text.size()), p7.data(), &p7Len), 0u);
    p7.resize(p7Len);
    tqtest::writeFile(dir + "/signed.p7", std::string(p7.begin(), p7.end()));
    std::remove((dir + "/content.bin").c_str());
    ASSERT_TRUE(run("cd '" + dir +
                    "' && openssl cms -verify -inform DER -binary -in signed.p7 -CAfile ca.pem "
                    "-out content.bin"));
    EXPECT_EQ(tqtest::readFile(dir + "/content.bin"), std::string(package.begin(), package.end()));
}
