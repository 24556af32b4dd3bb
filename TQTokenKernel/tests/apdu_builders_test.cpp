// Every command builder against the bytes it must send, each command parsed
// back by the simulated key's own APDU parser; the negotiation commands and the
// builders that send nothing beside them.
#include <gtest/gtest.h>

#include <functional>

#include "PlatformApi.h"

#include "ApduTestSupport.h"
#include "KernelReference.h"
#include "TQKeyBlobs.h"
#include "apdu/KorvelAPDU.h"
#include "core/KernelConfig.h"
#include "device/SessionNegotiation.h"

using ktest::Bytes;
using ktest::hex;
using ktest::toHex;

namespace
{
// The fields expected from the simulated key's parser. They are written out by hand beside the
// wire bytes, so a wrong length or Le coding shows up as a difference between the two.
struct Parsed
{
    int cla, ins, p1, p2;
    std::string data;  // hex
    int le;            // -1 none; 256 / 65536 for a coded 0
    // True when the lengths are coded in the three-byte form (00, high, low). It is a property of
    // the command and not of its size: UpdateRSAPubKey_E uses it for 4 bytes of data.
    bool extended;
};

// One row of the table: a call, the exact command it must put on the wire, the same command as
// fields, and the reply to feed it. The reply also fixes the return value expected from the call,
// which is its last two bytes.
struct BuilderCase
{
    const char* name;
    // Returns the builder's status word. A lambda that checks more than that returns 0 on a
    // mismatch, which then fails the comparison with the reply's status word.
    std::function<unsigned short(KorvelAPDU&)> build;
    std::string bytes;  // the command on the wire
    Parsed parsed;
    std::string answer;  // what the scripted key answers (data and status word)
};

const unsigned char kValue4[4] = {0xA1, 0xB2, 0xC3, 0xD4};

// Counts up from start and wraps after FF: seq(45, 0xFF) is FF, 00, 01 and so on up to 2B.
// Neighbouring bytes differ, so shifted or swapped data is noticed.
Bytes seq(size_t n, unsigned char start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + i);
    return b;
}

// Shared output of the table's calls. The captureless lambdas can reach it because it has static
// storage.
unsigned char g_out[1024];
unsigned long g_outLen = sizeof g_out;

// Restores the full capacity of 1024 before handing out the pointer. Builders overwrite the length
// with that of their answer, so without the reset a later call would see the previous answer's
// size as its room.
unsigned long* outLen()
{
    g_outLen = sizeof g_out;
    return &g_outLen;
}

const Bytes k128 = seq(128, 0x10);
// Runs from 20 to FF and on from 00 to 1F, so each byte value occurs once.
const Bytes k256 = seq(256, 0x20);
const Bytes k64 = seq(64, 0x40);
const Bytes k32 = seq(32, 0x60);

// Gives the hex of b once; nothing is repeated.
std::string repeatHex(const Bytes& b)
{
    return toHex(b);
}

// The table of builders. Answers default to 90 00.
std::vector<BuilderCase> builderCases()
{
    // These strings are static so that they are built once and so that a captureless lambda can
    // name them, as the SM2PriKeyDecrypt row does with h96.
    static const std::string h128 = repeatHex(k128), h256 = repeatHex(k256), h64 = repeatHex(k64),
                             h32 = repeatHex(k32);
    // Extended form: after the four header bytes, 00 0102 gives 258 bytes of data (the key
    // reference 3000 and 256 bytes), and the closing 0100 asks for 256 bytes back.
    static const std::string sign2048 = "C0860000000102" + std::string("3000") + h256 + "0100";
    // 0x82 is 130: 2 bytes of key reference and 128 of ciphertext. The closing 0080 asks for the
    // 128 bytes of a 1024-bit result.
    static const std::string decrypt1024 = "C0880000000082" + std::string("3003") + h128 + "0080";
    static const std::string rsaN = "C07C0201000100" + h256;
    // 0x62 is 98: 2 bytes of key reference, then 32 and 64 bytes. That would fit a short length,
    // yet the extended form is expected. The closing 0000 is a coded zero, which the parser
    // reports as 65536.
    static const std::string sm2Decrypt =
        "C0880000000062" + std::string("3002") + h32 + h64 + "0000";
    static const std::string h96 = h32 + h64;
    // Key pair numbers travel as two bytes, 30 and the number, so pair 30 is 301E. The generate
    // and update-init rows carry a 9-byte record in which that reference is followed by 0F and a
    // code for the key: 01 for RSA 1024, 02 for RSA 2048, 04 for SM2. The record's last byte, 00,
    // is data and not an Le, since the length 09 counts it; their parsed le is therefore -1.
    return {
        {"GetAttr",
         [](KorvelAPDU& a) { return a.GetAttr(g_out, outLen()); },
         "00F6000000",
         {0x00, 0xF6, 0x00, 0x00, "", 256, false},
         "3B9000"},
        {"GetSerialNumber",
         [](KorvelAPDU& a) { return a.GetSerialNumber(g_out, outLen()); },
         "00F6030021",
         {0x00, 0xF6, 0x03, 0x00, "", 0x21, false},
         "9000"},
        {"OperateSerialNumber read",
         [](KorvelAPDU& a) { return a.OperateSerialNumber(false, g_out, outLen()); },
         "00F6040000",
         {0x00, 0xF6, 0x04, 0x00, "", 256, false},
         "9000"},
        {"OperateSerialNumber write",
         [](KorvelAPDU& a)
         {
             // When writing, the buffer and length are input: three bytes go out under C0 B6. The
             // read row passes the same parameters as output and sends 00 F6 with a coded zero as
             // Le.
             unsigned char v[3] = {1, 2, 3};
             unsigned long n = 3;
             return a.OperateSerialNumber(true, v, &n);
         },
         "C0B6040003010203",
         {0xC0, 0xB6, 0x04, 0x00, "010203", -1, false},
         "9000"},
        {"GetDeviceChannelType",
         [](KorvelAPDU& a) { return a.GetDeviceChannelType(); },
         "F00F000000",
         {0xF0, 0x0F, 0x00, 0x00, "", 256, false},
         "9000"},
        {"SetDisplayLang",
         [](KorvelAPDU& a) { return a.SetDisplayLang(1); },
         "C0EA2E0100",
         {0xC0, 0xEA, 0x2E, 0x01, "", 256, false},
         "9000"},
        {"ChangeLifeCycle",
         [](KorvelAPDU& a) { return a.ChangeLifeCycle(4); },
         "C04A010400",
         {0xC0, 0x4A, 0x01, 0x04, "", 256, false},
         "9000"},
        {"GetCurrentSecurityStatus",
         [](KorvelAPDU& a) { return a.GetCurrentSecurityStatus(g_out); },
         "C00C000001",
         {0xC0, 0x0C, 0x00, 0x00, "", 1, false},
         "039000"},
        {"ReadBirthIDValue",
         [](KorvelAPDU& a) { return a.ReadBirthIDValue(0x0102, 0xE0, g_out, outLen()); },
         "C01A0102020002E0",
         {0xC0, 0x1A, 0x01, 0x02, "0002", 0xE0, false},
         "9000"},
        {"SM2BirthIDSignHash",
         [](KorvelAPDU& a) { return a.SM2BirthIDSignHash(1, kValue4, g_out, outLen()); },
         "C01C0200080002"
         "3001"
         "A1B2C3D4"
         "42",
         {0xC0, 0x1C, 0x02, 0x00, "00023001A1B2C3D4", 0x42, false},
         "9000"},
        {"SelectFile 3F00",
         [](KorvelAPDU& a) { return a.SelectFile(0x3F00); },
         "00A40000023F00",
         {0x00, 0xA4, 0x00, 0x00, "3F00", -1, false},
         "9000"},
        {"SelectFile 3F01",
         [](KorvelAPDU& a) { return a.SelectFile(0x3F01); },
         "00A40000023F01",
         {0x00, 0xA4, 0x00, 0x00, "3F01", -1, false},
         "9000"},
        {"SelectFile 0003",
         [](KorvelAPDU& a) { return a.SelectFile(0x0003); },
         "00A40200020003",
         {0x00, 0xA4, 0x02, 0x00, "0003", -1, false},
         "9000"},
        {"ReadBin",
         [](KorvelAPDU& a) { return a.ReadBin(136, 136, g_out, outLen()); },
         "00B0008888",
         {0x00, 0xB0, 0x00, 0x88, "", 0x88, false},
         "9000"},
        {"UpdateBin",
         [](KorvelAPDU& a)
         {
             // The offset is split over the parameter bytes, high part first: 0x0102 becomes P1 01
             // and P2 02. The 02 after them is the data length.
             unsigned char d[2] = {0xAB, 0xCD};
             return a.UpdateBin(0x0102, d, 2);
         },
         "00D6010202ABCD",
         {0x00, 0xD6, 0x01, 0x02, "ABCD", -1, false},
         "9000"},
        {"GetCertLength",
         [](KorvelAPDU& a)
         {
             // The reply's two bytes are read high byte first, 01 2C being 300. Returning 0 for
             // another value lets the table's status word check cover the parsed length as well.
             unsigned long len = 0;
             unsigned short sw = a.GetCertLength(&len);
             return len == 0x012C ? sw : 0;
         },
         "00B0000002",
         {0x00, 0xB0, 0x00, 0x00, "", 2, false},
         "012C9000"},
        {"WriteKey (EraseMF)",
         [](KorvelAPDU& a)
         {
             // This setting chooses between two commands with the same 24 bytes of data (8 and
             // 16): 1 gives F0 F4, 0 gives 80 71 in the next row.
             g_ulEraseMF = 1;
             // The temporaries live until the end of the full expression, so their pointers stay
             // valid during the call.
             return a.WriteKey(seq(8).data(), seq(16, 0x80).data());
         },
         "F0F4000018"
         "0001020304050607"
         "808182838485868788898A8B8C8D8E8F",
         {0xF0, 0xF4, 0x00, 0x00, "0001020304050607808182838485868788898A8B8C8D8E8F", -1, false},
         "9000"},
        {"WriteKey",
         [](KorvelAPDU& a)
         {
             // The setting is global, so the row puts it back to 1 before returning. The status
             // word is kept in a local to make room for that step.
             g_ulEraseMF = 0;
             unsigned short sw = a.WriteKey(seq(8).data(), seq(16, 0x80).data());
             g_ulEraseMF = 1;
             return sw;
         },
         "8071000018"
         "0001020304050607"
         "808182838485868788898A8B8C8D8E8F",
         {0x80, 0x71, 0x00, 0x00, "0001020304050607808182838485868788898A8B8C8D8E8F", -1, false},
         "9000"},
        {"GetChallenge",
         [](KorvelAPDU& a) { return a.GetChallenge(8, g_out); },
         "0084000008",
         {0x00, 0x84, 0x00, 0x00, "", 8, false},
         "11223344556677889000"},
        {"UnlockPin",
         [](KorvelAPDU& a)
         {
             // Secure messaging on gives class 84, off gives 80 in the next row; the three data
             // bytes are the same in both. The first argument picks P1: 1 becomes 02, 0 becomes
             // 01.
             g_ulSecMsg = 1;
             return a.UnlockPin(1, seq(3).data(), 3);
         },
         "8424020103000102",
         {0x84, 0x24, 0x02, 0x01, "000102", -1, false},
         "9000"},
        {"UnlockPin (no secure messaging)",
         [](KorvelAPDU& a)
         {
             // The flag is global and goes back to 1 after the call, so the rows and tests that
             // follow do not run with it off.
             g_ulSecMsg = 0;
             unsigned short sw = a.UnlockPin(0, seq(3).data(), 3);
             g_ulSecMsg = 1;
             return sw;
         },
         "8024010103000102",
         {0x80, 0x24, 0x01, 0x01, "000102", -1, false},
         "9000"},
        {"InitPin",
         [](KorvelAPDU& a) { return a.InitPin(1, seq(20).data()); },
         "C002020214"
         "000102030405060708090A0B0C0D0E0F10111213",
         {0xC0, 0x02, 0x02, 0x02, "000102030405060708090A0B0C0D0E0F10111213", -1, false},
         "9000"},
        {"GetPinInfo",
         [](KorvelAPDU& a) { return a.GetPinInfo(0, g_out, outLen()); },
         "C022020100",
         {0xC0, 0x22, 0x02, 0x01, "", 256, false},
         "0A0A000000019000"},
        {"GenerateRSAKey 1024 exchange",
         [](KorvelAPDU& a) { return a.GenerateRSAKey(3, 1024, 0x1); },
         "C046000009"
         "0430030F01001113"
         "00",
         {0xC0, 0x46, 0x00, 0x00, "0430030F0100111300", -1, false},
         "9000"},
        {"GenerateRSAKey 2048 signature",
         [](KorvelAPDU& a) { return a.GenerateRSAKey(4, 2048, 0x2); },
         "C046000009"
         "0430040F02001103"
         "00",
         {0xC0, 0x46, 0x00, 0x00, "0430040F0200110300", -1, false},
         "9000"},
        {"GenerateSM2Key exchange",
         [](KorvelAPDU& a) { return a.GenerateSM2Key(5, 0x1); },
         "C046000009"
         "0430050F04001110"
         "00",
         {0xC0, 0x46, 0x00, 0x00, "0430050F0400111000", -1, false},
         "9000"},
        {"GenerateSM2Key signature",
         [](KorvelAPDU& a) { return a.GenerateSM2Key(5, 0x2); },
         "C046000009"
         "0430050F04001103"
         "00",
         {0xC0, 0x46, 0x00, 0x00, "0430050F0400110300", -1, false},
         "9000"},
        {"UpdateRSAKeyPairInit",
         [](KorvelAPDU& a) { return a.UpdateRSAKeyPairInit(6, 2048); },
         "C07C010009"
         "0430060F02001110"
         "00",
         {0xC0, 0x7C, 0x01, 0x00, "0430060F0200111000", -1, false},
         "9000"},
        {"UpdateSM2KeyPairInit",
         [](KorvelAPDU& a) { return a.UpdateSM2KeyPairInit(7); },
         "C07C010009"
         "0430070F04001110"
         "00",
         {0xC0, 0x7C, 0x01, 0x00, "0430070F0400111000", -1, false},
         "9000"},
        {"UpdateRSAPubKey_N",
         [](KorvelAPDU& a) { return a.UpdateRSAPubKey_N(k256.data(), 256); },
         rsaN,
         {0xC0, 0x7C, 0x02, 0x01, h256, -1, true},
         "9000"},
        {"UpdateRSAPubKey_E",
         [](KorvelAPDU& a)
         {
             // The leading zero byte must survive: the exponent is sent with all four bytes as
             // given, not shortened to 010001.
             unsigned char e[4] = {0, 1, 0, 1};
             return a.UpdateRSAPubKey_E(e, 4);
         },
         "C07C020200000400010001",
         {0xC0, 0x7C, 0x02, 0x02, "00010001", -1, true},
         "9000"},
        {"UpdateRSAPriKey_P",
         [](KorvelAPDU& a) { return a.UpdateRSAPriKey_P(k64.data(), 64); },
         ("C07C0204000040" + h64),
         {0xC0, 0x7C, 0x02, 0x04, h64, -1, true},
         "9000"},
        {"UpdateRSAPriKey_Q",
         [](KorvelAPDU& a) { return a.UpdateRSAPriKey_Q(k64.data(), 64); },
         ("C07C0208000040" + h64),
         {0xC0, 0x7C, 0x02, 0x08, h64, -1, true},
         "9000"},
        {"UpdateRSAPriKey_Dp",
         [](KorvelAPDU& a) { return a.UpdateRSAPriKey_Dp(k64.data(), 64); },
         ("C07C0210000040" + h64),
         {0xC0, 0x7C, 0x02, 0x10, h64, -1, true},
         "9000"},
        {"UpdateRSAPriKey_Dq",
         [](KorvelAPDU& a) { return a.UpdateRSAPriKey_Dq(k64.data(), 64); },
         ("C07C0220000040" + h64),
         {0xC0, 0x7C, 0x02, 0x20, h64, -1, true},
         "9000"},
        {"UpdateRSAPriKey_Qinv",
         [](KorvelAPDU& a) { return a.UpdateRSAPriKey_Qinv(k64.data(), 64); },
         ("C07C0240000040" + h64),
         {0xC0, 0x7C, 0x02, 0x40, h64, -1, true},
         "9000"},
        {"UpdateSM2PubKey_X",
         [](KorvelAPDU& a) { return a.UpdateSM2PubKey_X(k32.data(), 32); },
         ("C07C020120" + h32),
         {0xC0, 0x7C, 0x02, 0x01, h32, -1, false},
         "9000"},
        {"UpdateSM2PubKey_Y",
         [](KorvelAPDU& a) { return a.UpdateSM2PubKey_Y(k32.data(), 32); },
         ("C07C020220" + h32),
         {0xC0, 0x7C, 0x02, 0x02, h32, -1, false},
         "9000"},
        {"UpdateSM2PriKey_D",
         [](KorvelAPDU& a) { return a.UpdateSM2PriKey_D(k32.data(), 32); },
         ("C07C020420" + h32),
         {0xC0, 0x7C, 0x02, 0x04, h32, -1, false},
         "9000"},
        {"UpdateKeyPairEnd",
         [](KorvelAPDU& a) { return a.UpdateKeyPairEnd(); },
         "C07C030000",
         {0xC0, 0x7C, 0x03, 0x00, "", 256, false},
         "9000"},
        {"ReadRSAPubKey_N 1024",
         [](KorvelAPDU& a) { return a.ReadRSAPubKey_N(1, 1024, g_out, outLen()); },
         "C0780001023001"
         "80",
         {0xC0, 0x78, 0x00, 0x01, "3001", 0x80, false},
         "9000"},
        {"ReadRSAPubKey_N 2048",
         [](KorvelAPDU& a) { return a.ReadRSAPubKey_N(2, 2048, g_out, outLen()); },
         "C0780001023002"
         "00",
         {0xC0, 0x78, 0x00, 0x01, "3002", 256, false},
         "9000"},
        {"ReadSM2PubKey_X",
         [](KorvelAPDU& a) { return a.ReadSM2PubKey_X(3, g_out, outLen()); },
         "C0780001023003"
         "20",
         {0xC0, 0x78, 0x00, 0x01, "3003", 0x20, false},
         "9000"},
        {"ReadSM2PubKey_Y",
         [](KorvelAPDU& a) { return a.ReadSM2PubKey_Y(3, g_out, outLen()); },
         "C0780002023003"
         "20",
         {0xC0, 0x78, 0x00, 0x02, "3003", 0x20, false},
         "9000"},
        {"VerifyKeyPair",
         [](KorvelAPDU& a) { return a.VerifyKeyPair(30); },
         "C08A000002301E",
         {0xC0, 0x8A, 0x00, 0x00, "301E", -1, false},
         "9000"},
        {"EraseKeyPair",
         [](KorvelAPDU& a) { return a.EraseKeyPair(0); },
         "C048000002"
         "3000",
         {0xC0, 0x48, 0x00, 0x00, "3000", -1, false},
         "9000"},
        {"RSAPriKeyCipher sign, short",
         [](KorvelAPDU& a)
         { return a.RSAPriKeyCipher(true, 1, 1024, seq(20).data(), 20, g_out, outLen()); },
         "C086000016"
         "3001"
         "000102030405060708090A0B0C0D0E0F10111213"
         "80",
         {0xC0, 0x86, 0x00, 0x00, "3001000102030405060708090A0B0C0D0E0F10111213", 0x80, false},
         "9000"},
        {"RSAPriKeyCipher sign of 256 bytes, extended",
         [](KorvelAPDU& a)
         { return a.RSAPriKeyCipher(true, 0, 2048, k256.data(), 256, g_out, outLen()); },
         sign2048,
         {0xC0, 0x86, 0x00, 0x00, ("3000" + h256), 256, true},
         "9000"},
        {"RSAPriKeyCipher decrypt, extended",
         [](KorvelAPDU& a)
         { return a.RSAPriKeyCipher(false, 3, 1024, k128.data(), 128, g_out, outLen()); },
         decrypt1024,
         {0xC0, 0x88, 0x00, 0x00, ("3003" + h128), 128, true},
         "9000"},
        {"SM2Signature",
         [](KorvelAPDU& a) { return a.SM2Signature(2, k32.data(), 32, g_out, outLen()); },
         ("C086000022"
          "3002" +
          h32 + "40"),
         {0xC0, 0x86, 0x00, 0x00, ("3002" + h32), 0x40, false},
         "9000"},
        {"SM2PriKeyDecrypt",
         [](KorvelAPDU& a)
         {
             // ct is a named local, so the pointer and the size come from one buffer that outlives
             // the call.
             Bytes ct = ktest::hex(h96);
             return a.SM2PriKeyDecrypt(2, ct.data(), ct.size(), g_out, outLen());
         },
         sm2Decrypt,
         {0xC0, 0x88, 0x00, 0x00, ("3002" + h96), 65536, true},
         "9000"},
        {"SM3Compress_ZA key pair 0",
         [](KorvelAPDU& a) { return a.SM3Compress_ZA(0, seq(4, 0x31).data(), 4, g_out, outLen()); },
         "805102000504"
         "31323334",
         {0x80, 0x51, 0x02, 0x00, "0431323334", -1, false},
         "9000"},
        {"SM3Compress_ZA key pair 2",
         [](KorvelAPDU& a) { return a.SM3Compress_ZA(2, seq(4, 0x31).data(), 4, g_out, outLen()); },
         "805102110504"
         "31323334",
         {0x80, 0x51, 0x02, 0x11, "0431323334", -1, false},
         "9000"},
        {"TransSignInit",
         [](KorvelAPDU& a) { return a.TransSignInit(1, 0x4000); },
         "C036000004"
         "3001"
         "4000",
         {0xC0, 0x36, 0x00, 0x00, "30014000", -1, false},
         "9000"},
        {"SendTransactionData",
         [](KorvelAPDU& a) { return a.SendTransactionData(seq(3).data(), 3, g_out, outLen()); },
         "C038000003000102",
         {0xC0, 0x38, 0x00, 0x00, "000102", -1, false},
         "9000"},
        {"GetTransactionSignature",
         [](KorvelAPDU& a) { return a.GetTransactionSignature(g_out, outLen()); },
         "C03C000000",
         {0xC0, 0x3C, 0x00, 0x00, "", 256, false},
         "9001"},
        {"TransactionEnd",
         [](KorvelAPDU& a) { return a.TransactionEnd(); },
         "C03A000000",
         {0xC0, 0x3A, 0x00, 0x00, "", 256, false},
         "9000"},
        {"SetCommLock",
         [](KorvelAPDU& a) { return a.SetCommLock(); },
         "E01E010000",
         {0xE0, 0x1E, 0x01, 0x00, "", 256, false},
         "9000"},
        {"FreeCommLock",
         [](KorvelAPDU& a) { return a.FreeCommLock(0x05, 0x1234); },
         "E01E0205023412",
         {0xE0, 0x1E, 0x02, 0x05, "3412", -1, false},
         "9000"},
        {"GetCommLockStatus",
         [](KorvelAPDU& a) { return a.GetCommLockStatus(g_out, outLen()); },
         "E01E030000",
         {0xE0, 0x1E, 0x03, 0x00, "", 256, false},
         "019000"},
        {"GetCommLockStatusNoCrypto",
         [](KorvelAPDU& a) { return a.GetCommLockStatusNoCrypto(); },
         "E01E030000",
         {0xE0, 0x1E, 0x03, 0x00, "", 256, false},
         "009000"},
    };
}

// Adds nothing to BoundKernel; it gives the tests below a suite name.
class Builders : public ktest::BoundKernel
{
};
}  // namespace

// Runs the table row by row. A row passes when the return value, the bytes on the wire and the
// fields parsed back from those bytes all agree with it.
TEST_F(Builders, EachBuilderSendsItsBytes)
{
    for (const BuilderCase& c : builderCases())
    {
        // Adds the row's name to failure messages, as the loop's checks are the same lines for all
        // rows.
        SCOPED_TRACE(c.name);
        // A new device for each row keeps the recorded commands and queued answers of one row out
        // of the next.
        ktest::ScriptedDevice device;
        // The answer has to be queued before the builder runs, because the exchange happens inside
        // the call.
        device.Answer(c.answer);
        KorvelAPDU apdu(&device);
        unsigned short sw = c.build(apdu);
        Bytes answer = hex(c.answer);
        // The status word is the reply's last two bytes, high byte first: 3B9000 gives 0x9000. The
        // shift binds tighter than the OR. GetTransactionSignature answers 9001, so a builder that
        // returned a fixed 0x9000 would fail there.
        EXPECT_EQ(sw, answer[answer.size() - 2] << 8 | answer[answer.size() - 1]);
        // Exactly one command per builder. The assertion stops the test here, since indexing an
        // empty list would be undefined.
        ASSERT_EQ(device.commands.size(), 1u);
        const Bytes& sent = device.commands[0];
        EXPECT_EQ(toHex(sent), toHex(hex(c.bytes)));
        // The key's parser reads the same fields out of them.
        keysim::CommandApdu p;
        // Parsing must succeed before the fields of p mean anything, hence an assertion and not an
        // expectation.
        ASSERT_TRUE(keysim::CommandApdu::Parse(keysim::Bytes(sent.begin(), sent.end()), p));
        EXPECT_EQ(p.cla, c.parsed.cla);
        EXPECT_EQ(p.ins, c.parsed.ins);
        EXPECT_EQ(p.p1, c.parsed.p1);
        EXPECT_EQ(p.p2, c.parsed.p2);
        EXPECT_EQ(keysim::ToHex(p.data), toHex(hex(c.parsed.data)));
        // Tells a missing Le from a coded zero: 00F6000000 ends in an Le of 00 and parses as 256,
        // while 00A40000023F00 ends in data and parses as -1.
        EXPECT_EQ(p.le, c.parsed.le);
        EXPECT_EQ(p.extended, c.parsed.extended);
    }
}

// Three outcomes of a call with an output buffer: the answer fits, the answer is too long, and the
// exchange itself fails. The last two both return 0, so the last error is what tells them apart.
TEST_F(Builders, AnswersComeBackWithTheirLengthAndTooSmallBuffersAreRefused)
{
    ktest::ScriptedDevice device;
    device.Answer("0102039000");
    KorvelAPDU apdu(&device);
    unsigned char out[8];
    unsigned long len = sizeof out;
    EXPECT_EQ(apdu.GetPinInfo(1, out, &len), 0x9000);
    // len went in as the capacity, 8, and comes back as the size of the data without the status
    // word: five bytes answered, three reported.
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(Bytes(out, out + 3), hex("010203"));
    device.Answer("0102039000");
    // One byte short of the answer. The call returns 0 although the key said 9000, and len reports
    // the 3 bytes needed, so a caller can retry with enough room.
    len = 2;
    EXPECT_EQ(apdu.GetPinInfo(1, out, &len), 0);
    EXPECT_EQ(GetLastError(), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3u);
    // A channel failure: status word 0 and the channel's code.
    device.failWith = 0x80100017;
    // No output buffer is involved here, so the 0 can come from nothing but the failed exchange.
    EXPECT_EQ(apdu.GetDeviceChannelType(), 0);
    EXPECT_EQ(GetLastError(), TQ_ERROR_EXCHANGE);
}

TEST_F(Builders, BuildersWithoutACommandSendNothing)
{
    // Nothing is queued. What the calls below return has to come from the builders themselves,
    // which the empty command list at the end confirms.
    ktest::ScriptedDevice device;
    KorvelAPDU apdu(&device);
    unsigned char info[16];
    unsigned long len = sizeof info;
    // The information is produced without asking the key. It is 16 bytes long and so fills the
    // buffer exactly.
    EXPECT_EQ(apdu.GetCOSInfo(info, &len), 0x9000);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Bytes(info, info + len), hex("00783031007830310078304400783237"));
    // 0x0001 differs both from success, 0x9000, and from the 0 that marks a local or channel
    // failure.
    EXPECT_EQ(apdu.SM2PubKeyEncrypt(), 0x0001);
    EXPECT_EQ(apdu.UpdateKey(), 0x0001);
    EXPECT_EQ(apdu.WriteTmpSymKey(3, seq(16).data(), 16), 0x0001);
    unsigned long n = 0;
    EXPECT_EQ(apdu.ReadCert(g_out, &n), 0) << "a length of 0 asks for nothing";
    EXPECT_EQ(n, 0u);
    // Checked once at the end, so it covers all the calls above.
    EXPECT_TRUE(device.commands.empty());
}

// The same flags can give different bytes for RSA and SM2. These bytes appear in the generate rows
// of the table: flag 0x1 gives 13 for RSA and 10 for SM2, flag 0x2 gives 03 for both.
TEST_F(Builders, KeyUsageByteFromTheFlags)
{
    struct
    {
        // Combined flags merge their bits: for SM2, 0x5 is 10 with 02, giving 12; for RSA, 13
        // already contains the 02 and stays 13. The exception is 0x4 with 0x8: 0xC gives 01, the
        // byte of 0x8 alone, and not 03.
        unsigned long flags;
        unsigned char rsa, sm2;
    } cases[] = {{0x0, 0x00, 0x00}, {0x1, 0x13, 0x10}, {0x2, 0x03, 0x03},
                 {0x4, 0x02, 0x02}, {0x8, 0x01, 0x01}, {0xC, 0x01, 0x01},
                 {0x6, 0x03, 0x03}, {0x3, 0x13, 0x13}, {0x5, 0x13, 0x12}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(KorvelAPDU::KeyUsageByte(c.flags, false), c.rsa) << c.flags;
        EXPECT_EQ(KorvelAPDU::KeyUsageByte(c.flags, true), c.sm2) << c.flags;
    }
}

// Covers how the read is cut up, how the pieces are joined, and what ends it early.
TEST_F(Builders, CertificateReadsInPiecesOf224)
{
    struct
    {
        // Chosen around the piece size: exactly one piece, one piece and a rest, and exactly two
        // pieces. An exact multiple must not cause a further, empty read.
        unsigned long want;
        // Reading starts at offset 2, behind the two length bytes that GetCertLength reads. For
        // 300 bytes the second piece starts at 2 + 224 = 226, which is E2, and asks for 300 - 224
        // = 76, which is 4C.
        std::vector<std::string> commands;
    } cases[] = {
        {224, {"00B00002E0"}},
        {300, {"00B00002E0", "00B000E24C"}},
        {448, {"00B00002E0", "00B000E2E0"}},
    };
    for (const auto& c : cases)
    {
        ktest::ScriptedDevice device;
        // The second piece starts with another value than the first (7 + 224 = 231), so pieces
        // stored in the wrong order or place would change the result.
        Bytes body = seq(c.want, 7);
        // Queues the answers with the same cut the reader is expected to make, the last one
        // holding what is left.
        for (size_t at = 0; at < c.want; at += 224)
        {
            size_t n = std::min<size_t>(224, c.want - at);
            device.Answer(toHex(Bytes(body.begin() + at, body.begin() + at + n)) + "9000");
        }
        KorvelAPDU apdu(&device);
        unsigned char out[512];
        // Going in, len is the number of certificate bytes wanted, not the size of out; it decides
        // how many commands are sent.
        unsigned long len = c.want;
        EXPECT_EQ(apdu.ReadCert(out, &len), 0x9000);
        EXPECT_EQ(len, c.want);
        EXPECT_EQ(Bytes(out, out + len), body);
        std::vector<std::string> sent;
        for (const Bytes& b : device.commands)
            sent.push_back(toHex(b));
        EXPECT_EQ(sent, c.commands) << c.want;
    }
    // A short piece ends the read; another status word ends it with that word.
    ktest::ScriptedDevice device;
    // 100 bytes come back where 224 were asked for. The reader takes this as the end of the file:
    // it succeeds, reports 100 and sends no second command.
    device.Answer(toHex(seq(100)) + "9000");
    KorvelAPDU apdu(&device);
    unsigned char out[512];
    unsigned long len = 400;
    EXPECT_EQ(apdu.ReadCert(out, &len), 0x9000);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(device.commands.size(), 1u);
    device.Answer(toHex(seq(224)) + "9000");
    device.Answer("6B00");
    // len has to be set again, because the call before left 100 in it, which would ask for a
    // single piece and never reach the 6B00.
    len = 400;
    EXPECT_EQ(apdu.ReadCert(out, &len), 0x6B00);
}

// The PIN commands: an 8-byte challenge, then the cryptogram the key checks
// (DES under the first 8 bytes of SHA-1(PIN) of the challenge, keying DES over
// 14 00 || SHA-1(PIN) || 80 00), computed here with OpenSSL.
TEST_F(Builders, PinCommandsAnswerTheirOwnChallenge)
{
    // Only the challenge is queued. The command after it relies on the scripted device answering
    // 9000 once its queue is empty.
    ktest::ScriptedDevice device;
    device.Answer("A1A2A3A4A5A6A7A89000");
    KorvelAPDU apdu(&device);
    const std::string pin = "907352";
    // Starts at 1 so that the 0 found afterwards proves the call wrote it.
    unsigned long cryptoError = 1;
    EXPECT_EQ(apdu.VerifyPin(1, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(),
                             &cryptoError),
              0x9000);
    EXPECT_EQ(cryptoError, 0u);
    // The order matters: the cryptogram depends on the challenge, so the challenge command has to
    // come first.
    ASSERT_EQ(device.commands.size(), 2u);
    EXPECT_EQ(toHex(device.commands[0]), "0084000008");
    Bytes h = kref::sha1(kref::bytes(pin));
    // The 8-byte challenge is a single DES block, so its encryption is 8 bytes long and serves
    // directly as the next DES key.
    Bytes kp = kref::desEcb(kref::slice(h, 0, 8), hex("A1A2A3A4A5A6A7A8"));
    // 2 + 20 + 2 = 24 bytes, three whole DES blocks, which is why the cipher can run without
    // padding. This is also the 18 in the command's length byte.
    Bytes block = kref::concat(kref::concat(hex("1400"), h), hex("8000"));
    Bytes crypto = kref::desEcb(kp, block);
    EXPECT_EQ(toHex(device.commands[1]), "C020010218" + toHex(crypto));

    // A refused challenge ends there; the change sends 52 bytes.
    device.commands.clear();
    // The refusal answers the challenge command. VerifyPin hands back that status word, sets its
    // own last error and sends no cryptogram.
    device.Answer("6A86");
    EXPECT_EQ(apdu.VerifyPin(0, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(),
                             &cryptoError),
              0x6A86);
    EXPECT_EQ(GetLastError(), TQ_ERROR_CHALLENGE);
    EXPECT_EQ(device.commands.size(), 1u);
    // Emptied so that the indexes below count from the change's own challenge.
    device.commands.clear();
    device.Answer(
        "0102030405060708"
        "9000");
    EXPECT_EQ(apdu.ChangePin(1, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(),
                             reinterpret_cast<const unsigned char*>("12345678"), 8, &cryptoError),
              0x9000);
    ASSERT_EQ(device.commands.size(), 2u);
    // Just the header is compared here; its last byte, 34, is the 52 bytes of data counted in the
    // next check, which also shows that no Le follows them.
    EXPECT_EQ(toHex(Bytes(device.commands[1].begin(), device.commands[1].begin() + 5)),
              "C05E010234");
    EXPECT_EQ(device.commands[1].size(), 5u + 52u);
}

// A poll is the remembered header with 10 added to its class byte and a closing 00: C0 38 00 00
// becomes D0 38 00 00 00. The rest of the earlier command, here 64 bytes of data, is not sent
// again.
TEST_F(Builders, PressStatusRepeatsTheLastHeaderOfItsDevice)
{
    // Two devices are used in turn to show that the header is remembered per device: b's commands
    // come between a's command and a's poll, and a still repeats its own.
    ktest::ScriptedDevice one, two;
    KorvelAPDU a(&one), b(&two);
    unsigned char data[0x40] = {0};
    EXPECT_EQ(a.SendTransactionData(data, sizeof data, g_out, outLen()), 0x9000);
    EXPECT_EQ(b.SetCommLock(), 0x9000);  // never recorded
    EXPECT_EQ(b.InitPin(1, seq(20).data()), 0x9000);
    EXPECT_EQ(a.GetDevicePressStatus(g_out, outLen()), 0x9000);
    EXPECT_EQ(toHex(one.commands.back()), "D038000000");
    // A second poll sends the same bytes, so polling can be repeated while waiting.
    EXPECT_EQ(a.GetDevicePressStatus(g_out, outLen()), 0x9000);
    EXPECT_EQ(toHex(one.commands.back()), "D038000000") << "a poll after a poll";
    EXPECT_EQ(b.GetDevicePressStatus(g_out, outLen()), 0x9000);
    EXPECT_EQ(toHex(two.commands.back()), "D002020200");
    ktest::ScriptedDevice fresh;
    KorvelAPDU c(&fresh);
    // Without a remembered header there is nothing to repeat: the call returns 0 and the device
    // sees no command.
    EXPECT_EQ(c.GetDevicePressStatus(g_out, outLen()), 0) << "nothing was sent before";
    EXPECT_TRUE(fresh.commands.empty());
}

// The certificate is fetched in three steps: its two-byte length at offset 0, then pieces of at
// most 255 bytes from offset 2. The same function also answers a size query.
TEST_F(Builders, NegotiationCommandsGoStraightToTheDevice)
{
    ktest::ScriptedDevice device;
    device.Answer("012C9000");
    unsigned char cert[300];
    unsigned long len = 0;
    // A null buffer asks for the size: the length is read from the key, returned through len, and
    // the call succeeds although len was 0.
    EXPECT_EQ(IN_ReadDevCertType2(&device, 0, nullptr, &len), 0u);
    EXPECT_EQ(len, 300u);
    device.Answer("012C9000");
    len = 299;
    EXPECT_EQ(IN_ReadDevCertType2(&device, 0, cert, &len), TQ_ERROR_BUFFER_TOO_SMALL);
    // Drops any answers left over, so that the next call is sure to start with the length queued
    // for it.
    device.answers.clear();
    device.Answer("012C9000");
    device.Answer(toHex(seq(255)) + "9000");
    device.Answer(toHex(seq(45, 0xFF)) + "9000");
    len = sizeof cert;
    ASSERT_EQ(IN_ReadDevCertType2(&device, 0, cert, &len), 0u);
    std::vector<std::string> sent;
    for (const Bytes& b : device.commands)
        sent.push_back(toHex(b));
    // The list still holds the commands of the two calls before, so it is checked from its end.
    // The last piece starts at 2 + 255 = 257, sent as 01 01, and asks for 300 - 255 = 45, which is
    // 2D.
    EXPECT_EQ(sent.back(),
              "C01A0101020001"
              "2D");
    EXPECT_EQ(sent[sent.size() - 2],
              "C01A0002020001"
              "FF");
    EXPECT_EQ(sent[sent.size() - 3],
              "C01A0000020001"
              "02");
    EXPECT_EQ(Bytes(cert, cert + 255), seq(255));
    // The second piece continues the count of the first, FE then FF, and has to land directly
    // behind it.
    EXPECT_EQ(Bytes(cert + 255, cert + 300), seq(45, 0xFF));
}
