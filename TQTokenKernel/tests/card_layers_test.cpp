// The card command layers: the status words of each command family turned
// into result codes (a table per family, the key's answers scripted), the
// file layer's piece rules and its card lock, and the layer edge cases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ApduTestSupport.h"
#include "PlatformApi.h"
#include "TQKeyBlobs.h"
#include "card/CryptoAlgAPDU.h"
#include "card/FileMgrAPDU.h"
#include "card/SecMgrAPDU.h"
#include "card/StatusWords.h"
#include "lock/TokenLogicLock.h"

using ktest::Bytes;
using ktest::hex;
using ktest::toHex;

namespace
{
const unsigned long kFailed = TQ_ERROR_ALL_ONES;
const unsigned long kNoAnswer = 0xFFFFFFF0;  // the scripted device fails the exchange

// sw 0 stands for no status word at all: checkFamily turns such a row into an exchange that fails
// in the device.
struct Row
{
    unsigned short sw;
    unsigned long result;
};

// Runs op once per row against a key that answers `prefix` (answers the
// operation needs first) and then the row's status word after `data`.
void checkFamily(const char* family, const std::vector<std::string>& prefix, const char* data,
                 const std::vector<Row>& rows, const std::function<unsigned long(CTQDevice*)>& op)
{
    for (const Row& r : rows)
    {
        // Each row gets a device of its own, so that no queued answer or failure setting of one
        // row reaches the next.
        ktest::ScriptedDevice device;
        for (const std::string& p : prefix)
            device.Answer(p);
        // Four hex digits and the NUL need five bytes; the same text is the scripted answer, the
        // default answer and the label of a failed check.
        char sw[8];
        snprintf(sw, sizeof sw, "%04X", r.sw);
        // Data goes only in front of 9000. With data 0102, a 9000 row answers 01029000, while a
        // 6B00 row answers the bare 6B00.
        if (r.sw == 0)
            device.failWith = 0x80100016;
        else
            device.Answer(std::string(r.sw == 0x9000 ? data : "") + sw);
        // Any further exchange of the operation answers the same status word.
        device.defaultAnswer = hex(sw);
        EXPECT_EQ(op(&device), r.result) << family << " " << sw;
    }
}

// These rows hold for sending transaction data, polling the signature and polling the press status
// alike. 67CD and 9003 are left out because their results differ between those operations; each
// caller adds its own rows for them. Note that 63C0 means locked while 63C2 is a wrong PIN.
const std::vector<Row> kTransactionCommon = {
    {0x9000, 0},
    {0x9001, TQ_ERROR_WAIT_BUTTON},
    {0x6002, TQ_ERROR_USER_REFUSED},
    {0x6003, TQ_ERROR_TRANS_TIMEOUT},
    {0x63C0, TQ_ERROR_PIN_LOCKED},
    {0x6983, TQ_ERROR_PIN_LOCKED},
    {0x63C2, TQ_ERROR_PIN_INCORRECT_TRANS},
    {0xD100, TQ_ERROR_KEY_BUSY},
    {0xD101, TQ_ERROR_KEY_WAIT_USER},
    {0xD104, TQ_ERROR_TRANS_ABORTED},
    {0xD105, TQ_ERROR_TRANS_NEED_PIN},
    {0xD109, TQ_ERROR_CONDITIONS_OF_USE},
    {0xD10C, TQ_ERROR_WAITING},
    {0x6A88, TQ_ERROR_TRANS_OTHER},
    {0, TQ_ERROR_TRANS_OTHER},
};

// The first table is taken by value, so the added rows go into a copy and the shared constant
// table stays as it is for the next family.
std::vector<Row> with(std::vector<Row> rows, const std::vector<Row>& more)
{
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

class CardLayers : public ktest::BoundKernel
{
};

unsigned char g_out[512];
unsigned long g_len;
// The layers take the length as capacity on entry and give back the size through the same pointer,
// so it has to be set anew for each call. Called inside the lambdas, it is reset for each row.
// There is one g_len: a second call of len overwrites the result of the first, so check g_len
// before that.
unsigned long* len(unsigned long n = sizeof g_out)
{
    g_len = n;
    return &g_len;
}
}  // namespace

TEST_F(CardLayers, PinFamilies)
{
    const unsigned char pin[] = "907352";
    // Verify and change need this eight-byte answer before the command whose status word is under
    // test. Without it the row's status word would meet the first command instead.
    std::vector<std::string> challenge = {
        "0102030405060708"
        "9000"};
    // The last digit of 63Cx decides: 0 is a locked PIN, while 1 and 9 both give the wrong-PIN
    // code. A status word without a rule of its own, here 6A82, ends in the same general error as
    // a failed exchange.
    checkFamily("verify", challenge, "",
                {{0x63C0, TQ_ERROR_PIN_LOCKED},
                 {0x6983, TQ_ERROR_PIN_LOCKED},
                 {0x6982, TQ_ERROR_SECURITY_STATUS},
                 {0x63C1, TQ_ERROR_PIN_INCORRECT},
                 {0x63C9, TQ_ERROR_PIN_INCORRECT},
                 {0x9001, TQ_ERROR_WAIT_BUTTON},
                 {0x9000, 0},
                 {0x6A82, TQ_ERROR_GENERAL},
                 {0, TQ_ERROR_GENERAL}},
                [&](CTQDevice* d) { return SecMgrAPDU(d).VerifyPin(1, pin, 6); });
    // A wrong old PIN has a result code of its own here, so 63C4 must not come out as the code
    // that verify gives for 63C1.
    checkFamily("change", challenge, "",
                {{0x63C0, TQ_ERROR_PIN_LOCKED},
                 {0x6983, TQ_ERROR_PIN_LOCKED},
                 {0x6982, TQ_ERROR_SECURITY_STATUS},
                 {0x63C4, TQ_ERROR_PIN_CHANGE_INCORRECT},
                 {0x9001, TQ_ERROR_WAIT_BUTTON},
                 {0x9000, 0},
                 {0x6985, TQ_ERROR_GENERAL}},
                [&](CTQDevice* d) { return SecMgrAPDU(d).ChangePin(1, pin, 6, pin, 6); });
    // Unlike verify, unlock reports 63C2 as locked although the digit is not 0. It takes no answer
    // beforehand, and what has no rule falls back to the unblock error, not the general one.
    checkFamily("unlock", {}, "",
                {{0x6982, TQ_ERROR_SECURITY_STATUS},
                 {0x6983, TQ_ERROR_PIN_LOCKED},
                 {0x63C2, TQ_ERROR_PIN_LOCKED},
                 {0x9000, 0},
                 {0x6A80, TQ_ERROR_PIN_UNBLOCK},
                 {0, TQ_ERROR_PIN_UNBLOCK}},
                [&](CTQDevice* d) { return SecMgrAPDU(d).UnlockPin(0, pin, 6, pin, 6); });
    // Reading the PIN record and initialising a PIN share this table, so a change to the mapping
    // of one shows up as a failure unless the other changes with it.
    const std::vector<Row> info = {{0x6700, TQ_ERROR_TRANS_ABORTED},
                                   {0x6A86, TQ_ERROR_TRANS_ABORTED},
                                   {0x6985, TQ_ERROR_CONDITIONS_OF_USE},
                                   {0x6986, TQ_ERROR_CONDITIONS_OF_USE},
                                   {0x6A82, TQ_ERROR_FILE_NOT_FOUND},
                                   {0x9000, 0},
                                   {0x9001, TQ_ERROR_WAIT_BUTTON},
                                   {0x6F00, TQ_ERROR_GENERAL},
                                   {0, TQ_ERROR_GENERAL}};
    checkFamily("pin info", {}, "0A09010000 01", info,
                [&](CTQDevice* d) { return SecMgrAPDU(d).GetPinInfo(1, g_out, len()); });
    checkFamily("init pin", {}, "", info,
                [&](CTQDevice* d) { return SecMgrAPDU(d).InitPin(1, pin, 6); });
    // This family has no finer codes: a refused command and a failed exchange give the same
    // security status error.
    checkFamily("security state", {}, "03",
                {{0x9000, 0}, {0x6A86, TQ_ERROR_SECURITY_STATUS}, {0, TQ_ERROR_SECURITY_STATUS}},
                [&](CTQDevice* d) { return SecMgrAPDU(d).GetCurrentSecurityStatus(g_out); });
    // Four operations share one rule: 0 on success, all ones for the rest. The lambda captures op
    // by reference, which holds because checkFamily runs it before the loop moves on.
    for (int op = 0; op < 4; ++op)
        checkFamily("lock and identity", {}, "00", {{0x9000, 0}, {0x6A86, kFailed}, {0, kFailed}},
                    [&](CTQDevice* d)
                    {
                        SecMgrAPDU s(d);
                        switch (op)
                        {
                            case 0:
                                return s.SetCommLock();
                            case 1:
                                return s.FreeCommLock(1, 2);
                            case 2:
                                return s.GetCommLockStatus(g_out, len());
                            default:
                                return s.OperateSerialNumber(false, g_out, len());
                        }
                    });
}

TEST_F(CardLayers, PinInformationGivesTriesLeftAndTheLimit)
{
    ktest::ScriptedDevice device;
    device.Answer("0A07010000019000");
    unsigned long left = 0, max = 0;
    // The record starts with the limit, 0A = 10, followed by the tries left, 07 = 7; swapping the
    // two would still look plausible, hence different values.
    EXPECT_EQ(SecMgrAPDU(&device).GetPinRemainRetryNum(1, &left, &max), 0u);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(toHex(device.commands[0]), "C022020200");
}

TEST_F(CardLayers, FileFamily)
{
    // The key-pair check below uses the same table. A status word with no rule, 6986, gives the
    // select error, whereas a failed exchange keeps a code of its own.
    const std::vector<Row> select = {{0x6A81, TQ_ERROR_FILE_NOT_FOUND},
                                     {0x6A82, TQ_ERROR_FILE_NOT_FOUND},
                                     {0x6A83, TQ_ERROR_FILE_NOT_FOUND},
                                     {0x9303, TQ_ERROR_FILE_NOT_FOUND},
                                     {0x9000, 0},
                                     {0x6986, TQ_ERROR_SELECT_FILE},
                                     {0, TQ_ERROR_EXCHANGE}};
    checkFamily("select", {}, "", select,
                [](CTQDevice* d)
                {
                    unsigned long rc = FileMgrAPDU(d).SelectFile(0x0001);
                    // The last error is read straight after the call, before another call can
                    // replace it. The 9000 row also requires that success sets it to 0.
                    EXPECT_EQ(GetLastError(), rc) << "left in the last error too";
                    return rc;
                });
    checkFamily("key-pair check", {}, "", select,
                [](CTQDevice* d)
                {
                    unsigned long rc = CryptoAlgAPDU(d).VerifyKeyPair(3);
                    EXPECT_EQ(GetLastError(), rc);
                    return rc;
                });
    // Reads after a successful select: the piece's status word.
    checkFamily("read", {"9000"}, "0102",
                {{0x9000, 0},
                 {0x6B00, TQ_ERROR_INVALID_ARG},
                 {0x6982, TQ_ERROR_SECURITY_STATUS},
                 {0x6A86, TQ_ERROR_GENERAL},
                 {0, TQ_ERROR_EXCHANGE}},
                [](CTQDevice* d) { return FileMgrAPDU(d).ReadBin(0x0005, 0, g_out, len(2)); });
    // The missing device is refused even for the current file, for which ReadBin sends no SELECT
    // in the piece tests below.
    EXPECT_EQ(FileMgrAPDU(nullptr).SelectFile(TQ_FID_CURRENT), TQ_ERROR_INVALID_ARG);
}

TEST_F(CardLayers, ReadPieces)
{
    // SELECT 0004, then record 2 of the object-info file in one piece.
    {
        ktest::ScriptedDevice device;
        device.Answer("9000");
        device.Answer(toHex(Bytes(136, 0x42)) + "9000");
        EXPECT_EQ(FileMgrAPDU(&device).ReadBin(0x0004, 136, g_out, len(136)), 0u);
        EXPECT_EQ(g_len, 136u);
        ASSERT_EQ(device.commands.size(), 2u);
        EXPECT_EQ(toHex(device.commands[0]), "00A40200020004");
        // The offset 136 travels as 0088 in the third and fourth bytes, and the length 136 as 88
        // in the last one.
        EXPECT_EQ(toHex(device.commands[1]), "00B0008888");
    }
    // 6C 20 is fetched by the channel; 67 20 asks the piece again for 0x20
    // bytes; 67 00 ends with what came.
    {
        ktest::ScriptedDevice device;
        device.Answer("6C20");
        device.Answer(toHex(Bytes(0x20, 0x55)) + "9000");
        EXPECT_EQ(FileMgrAPDU(&device).ReadBin(TQ_FID_CURRENT, 0, g_out, len(100)), 0u);
        EXPECT_EQ(g_len, 0x20u);
        // The 100 bytes asked for are 64 in hex. The second command is a C0 for the 0x20 bytes,
        // not another B0, so the file layer sees a plain short answer and reports 32 bytes.
        EXPECT_EQ(toHex(device.commands[0]), "00B0000064");
        EXPECT_EQ(toHex(device.commands[1]), "00C0000020");
    }
    {
        ktest::ScriptedDevice device;
        device.Answer("6720");
        device.Answer(toHex(Bytes(0x20, 0x55)) + "9000");
        EXPECT_EQ(FileMgrAPDU(&device).ReadBin(TQ_FID_CURRENT, 0, g_out, len(100)), 0u);
        EXPECT_EQ(g_len, 0x20u);
        // The repeated read keeps offset 0 and changes just the length, from 64 to 20. The bytes
        // must therefore land at the start of the buffer, which the next check confirms.
        EXPECT_EQ(toHex(device.commands[1]), "00B0000020");
        EXPECT_EQ(Bytes(g_out, g_out + 0x20), Bytes(0x20, 0x55));
    }
    {
        ktest::ScriptedDevice device;
        device.Answer(toHex(Bytes(224, 0x11)) + "9000");
        device.Answer("6700");
        EXPECT_EQ(FileMgrAPDU(&device).ReadBin(TQ_FID_CURRENT, 0, g_out, len(300)), 0u);
        EXPECT_EQ(g_len, 224u);
        // A piece holds at most 224 bytes here, so 300 bytes split into 224 and 76: the second
        // read starts at offset 00E0 and asks for 4C. Its 6700 is taken as the end of the file, so
        // the call succeeds with the 224 bytes already read.
        EXPECT_EQ(toHex(device.commands[1]), "00B000E04C");
    }
    // 6B 00 leaves nothing read.
    {
        ktest::ScriptedDevice device;
        device.Answer("6B00");
        EXPECT_EQ(FileMgrAPDU(&device).ReadBin(TQ_FID_CURRENT, 0, g_out, len(10)),
                  TQ_ERROR_INVALID_ARG);
        // The length must not keep the 10 that was passed in, or a caller could take the buffer's
        // old bytes for file content.
        EXPECT_EQ(g_len, 0u);
    }
    // A null or zero length reads nothing.
    ktest::ScriptedDevice device;
    EXPECT_EQ(FileMgrAPDU(&device).ReadBin(1, 0, g_out, len(0)), 0u);
    EXPECT_EQ(FileMgrAPDU(&device).ReadBin(1, 0, g_out, nullptr), 0u);
    // Not even the SELECT of file 1 may go out: the empty length is settled before the key is
    // touched.
    EXPECT_TRUE(device.commands.empty());
}

TEST_F(CardLayers, CertificateFiles)
{
    {
        ktest::ScriptedDevice device;
        device.Answer("9000");
        device.Answer("012C9000");
        // With a null buffer two commands suffice: the SELECT and the read of the two-byte length
        // in front of the certificate, high byte first, so 012C is 300. Certificate 3 lives in
        // file 8003.
        EXPECT_EQ(FileMgrAPDU(&device).ReadCert(3, nullptr, len(0)), 0u);
        EXPECT_EQ(g_len, 300u) << "the length without the certificate";
        EXPECT_EQ(device.commands.size(), 2u);
        EXPECT_EQ(toHex(device.commands[0]), "00A40200028003");
    }
    {
        ktest::ScriptedDevice device;
        Bytes cert(300);
        // Each byte tells its own position modulo 256, so a second piece taken from the wrong
        // offset would not match the expected bytes.
        for (size_t i = 0; i < cert.size(); ++i)
            cert[i] = static_cast<unsigned char>(i);
        EXPECT_EQ(FileMgrAPDU(&device).WriteCert(3, cert.data(), 300), 0u);
        std::vector<std::string> sent;
        // The first ten hex digits are the five header bytes, enough to compare the order, offset
        // and length of each command without its data.
        for (const Bytes& b : device.commands)
            sent.push_back(toHex(b).substr(0, 10));
        // After the SELECT come the two length bytes at offset 0 and the certificate from offset
        // 2. Its 300 bytes split into 224 (E0) at 0002 and 76 (4C) at 2 + 224 = 226, which is
        // 00E2.
        EXPECT_EQ(sent, (std::vector<std::string>{"00A4020002", "00D6000002", "00D60002E0",
                                                  "00D600E24C"}));
        EXPECT_EQ(toHex(device.commands[1]), "00D6000002012C");
        EXPECT_EQ(Bytes(device.commands[3].begin() + 5, device.commands[3].end()),
                  Bytes(cert.begin() + 224, cert.end()));
    }
    {
        ktest::ScriptedDevice device;
        device.Answer("9000");
        // The SELECT succeeds and the write itself is refused, so the result must be the write
        // error and not one of the select codes. The null data after it is an argument failure and
        // gives all ones.
        device.Answer("6A84");
        unsigned char d[4] = {1, 2, 3, 4};
        EXPECT_EQ(FileMgrAPDU(&device).UpdateBin(0x0005, 0, d, 4), TQ_ERROR_FILE_WRITE);
        EXPECT_EQ(FileMgrAPDU(&device).UpdateBin(0x0005, 0, nullptr, 4), kFailed);
    }
}

// The key has one current file: a read runs under the card lock, so that
// another thread's (or process's) SELECT cannot come between.
TEST_F(CardLayers, ReadsWaitForTheCardLock)
{
    // The lock lets its holder in again, so the read has to run in a second thread to be kept out.
    // The assertion matters as well: if the lock were not taken, nothing would hold the reader
    // back.
    ASSERT_EQ(TokenLogicLock_Lock(nullptr, nullptr), 0u);
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            ktest::ScriptedDevice device;
            device.Answer("9000");
            device.Answer("01029000");
            unsigned char out[2];
            unsigned long n = 2;
            FileMgrAPDU(&device).ReadBin(0x0005, 0, out, &n);
            // Set after ReadBin returns, whatever its result: the test is about when the read
            // finishes, not about what it reads.
            done = true;
        });
    // The pause gives the reader time to start and reach the lock. Without it, done could be false
    // merely because the thread had not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the read ran while another thread held the card lock";
    // The lock has to go before the join, since the reader cannot end while it waits for it.
    ASSERT_EQ(TokenLogicLock_UnLock(nullptr), 0u);
    reader.join();
    EXPECT_TRUE(done);
}

TEST_F(CardLayers, AlgorithmFamilies)
{
    checkFamily("generate RSA", {}, "",
                {{0x9000, 0},
                 {0x9001, TQ_ERROR_WAIT_BUTTON},
                 {0x6982, TQ_ERROR_SECURITY_STATUS},
                 {0, TQ_ERROR_GEN_KEYPAIR}},
                [](CTQDevice* d) { return CryptoAlgAPDU(d).GenerateRSAKey(1, 1024, 1); });
    // 9001 differs from the RSA case: there it asks to wait for the button, here it counts as a
    // failed generation.
    checkFamily("generate SM2", {}, "",
                {{0x9000, 0},
                 {0x9001, TQ_ERROR_GEN_KEYPAIR},
                 {0x6982, TQ_ERROR_SECURITY_STATUS},
                 {0x6A86, TQ_ERROR_GEN_KEYPAIR}},
                [](CTQDevice* d) { return CryptoAlgAPDU(d).GenerateSM2Key(1, 256, 1); });
    // Start and end of an import share these rows; apart from the security status, failures give
    // the import error, a failed exchange included.
    const std::vector<Row> import = {{0x9000, 0},
                                     {0x6982, TQ_ERROR_SECURITY_STATUS},
                                     {0x6985, TQ_ERROR_IMPORT_KEYPAIR},
                                     {0, TQ_ERROR_IMPORT_KEYPAIR}};
    checkFamily("import start", {}, "", import,
                [](CTQDevice* d) { return CryptoAlgAPDU(d).UpdateRSAKeyPairInit(2, 2048); });
    checkFamily("import end", {}, "", import,
                [](CTQDevice* d) { return CryptoAlgAPDU(d).UpdateKeyPairEnd(); });
    // 256 hex digits are 128 bytes, the result size for 1024 bits. The temporary string lives
    // until the whole checkFamily call is over, so the pointer from c_str stays valid for each
    // row.
    checkFamily("RSA private key", {}, std::string(256, '0').c_str(),
                {{0x9000, 0},
                 {0x6982, TQ_ERROR_SECURITY_STATUS},
                 {0x6A82, TQ_ERROR_PRIVATE_KEY_OP},
                 {0, TQ_ERROR_PRIVATE_KEY_OP}},
                [](CTQDevice* d)
                {
                    unsigned char in[20] = {0};
                    return CryptoAlgAPDU(d).RSAPriKeyCipher(1, 0, 1, 1024, in, 20, g_out, len());
                });
    checkFamily("transaction data", {}, "", kTransactionCommon,
                [](CTQDevice* d)
                {
                    unsigned char in[8] = {0};
                    return CryptoAlgAPDU(d).SendTransactionData(1, in, 8, g_out, len());
                });
    // These two rows are what separates the three users of the common table: here both give the
    // general transaction error, the signature poll makes 67CD an abort, and the press status
    // makes 9003 a pending press.
    checkFamily("transaction data codes", {}, "",
                {{0x9003, TQ_ERROR_TRANS_OTHER}, {0x67CD, TQ_ERROR_TRANS_OTHER}},
                [](CTQDevice* d)
                {
                    unsigned char in[8] = {0};
                    return CryptoAlgAPDU(d).SendTransactionData(1, in, 8, g_out, len());
                });
    checkFamily("signature poll", {}, "",
                with(kTransactionCommon,
                     {{0x67CD, TQ_ERROR_TRANS_ABORTED}, {0x9003, TQ_ERROR_TRANS_OTHER}}),
                [](CTQDevice* d)
                { return CryptoAlgAPDU(d).GetTransactionSignature(g_out, len()); });
    // The prefix 9000 answers TransactionEnd, so the row's status word meets the repeated command
    // and not the first one.
    checkFamily("press status", {"9000"}, "",
                with(kTransactionCommon,
                     {{0x9003, TQ_ERROR_PRESS_PENDING}, {0x67CD, TQ_ERROR_TRANS_OTHER}}),
                [](CTQDevice* d)
                {
                    CryptoAlgAPDU c(d);
                    c.TransactionEnd();  // a command for the poll to repeat
                    return c.GetDevicePressStatus(g_out, len());
                });
    checkFamily("transaction end", {}, "",
                {{0x66FE, TQ_ERROR_TRANS_ABORTED}, {0x9000, 0}, {0x67CD, kFailed}, {0, kFailed}},
                [](CTQDevice* d) { return CryptoAlgAPDU(d).TransactionEnd(); });
    // 9006 counts as success for the life cycle, but as a failure for the display language below;
    // the two must not share one success test.
    checkFamily("life cycle", {}, "", {{0x9000, 0}, {0x9006, 0}, {0x6A86, kFailed}},
                [](CTQDevice* d) { return CryptoAlgAPDU(d).ChangeLifeCycle(3); });
    checkFamily("display language", {}, "", {{0x9000, 0}, {0x9006, kFailed}, {0x6A86, kFailed}},
                [](CTQDevice* d) { return CryptoAlgAPDU(d).SetDisplayLang(1); });
    checkFamily("public key", {}, std::string(256, '1').c_str(),
                {{0x9000, 0}, {0x6A82, TQ_ERROR_READ_PUBKEY}},
                [](CTQDevice* d) { return CryptoAlgAPDU(d).ReadRSAPubKey(1, 1024, g_out, len()); });
}

TEST_F(CardLayers, AlgorithmEdgeCases)
{
    // One device serves the whole test and its command list grows, so the checks look at the last
    // command or compare counts instead of using fixed positions.
    ktest::ScriptedDevice device;
    CryptoAlgAPDU c(&device);
    // The second argument is a hash id. 8 has no card code (0 in the table below) and is refused,
    // as is 17, before anything is sent; 16 has the code 4000, which ends the command.
    EXPECT_EQ(c.TransSignInit(1, 8), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c.TransSignInit(1, 17), TQ_ERROR_INVALID_ARG);
    EXPECT_TRUE(device.commands.empty());
    EXPECT_EQ(c.TransSignInit(1, 16), 0u);
    EXPECT_EQ(toHex(device.commands.back()), "C03600000430014000");
    // Ids 3 to 7 give 0100 shifted left by id - 3, so 6 gives 0800; ids 20 to 23 give 1 shifted by
    // id - 20. 0 means that the card has no code for the id.
    struct
    {
        unsigned long id;
        unsigned short code;
    } codes[] = {{3, 0x0100},  {4, 0x0200},  {5, 0x0400},  {6, 0x0800},  {7, 0x1000},
                 {16, 0x4000}, {20, 0x0001}, {21, 0x0002}, {22, 0x0004}, {23, 0x0008},
                 {1, 0},       {2, 0},       {8, 0},       {24, 0}};
    for (const auto& k : codes)
        EXPECT_EQ(CryptoAlgAPDU::CardHashCode(k.id), k.code) << k.id;

    // A 2048-bit public key: 260 bytes, the exponent 65537 first.
    device.Answer(toHex(Bytes(256, 0xC3)) + "9000");
    // A null buffer asks for the size, 4 exponent bytes + 256 = 260, and one byte less is refused.
    // Neither call may use up the single queued answer, because the third call has to return it.
    EXPECT_EQ(c.ReadRSAPubKey(2, 2048, nullptr, len(0)), 0u);
    EXPECT_EQ(g_len, 260u);
    EXPECT_EQ(c.ReadRSAPubKey(2, 2048, g_out, len(259)), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(c.ReadRSAPubKey(2, 2048, g_out, len(260)), 0u);
    EXPECT_EQ(g_len, 260u);
    EXPECT_EQ(toHex(Bytes(g_out, g_out + 6)), "00010001C3C3");
    // The closing length byte 00 stands for 256 in a short command, the size of a 2048-bit
    // modulus.
    EXPECT_EQ(toHex(device.commands.back()), "C078000102300200");
    // Asked with 2048 bits, a 1024-bit key's 128 bytes pass through.
    device.Answer(toHex(Bytes(128, 0xC5)) + "9000");
    EXPECT_EQ(c.ReadRSAPubKey(2, 2048, g_out, len(260)), 0u);
    // The size follows the answer and not the bits asked for: 4 + 128 = 132.
    EXPECT_EQ(g_len, 132u);
    EXPECT_EQ(toHex(Bytes(g_out + 128, g_out + 132)), "C5C5C5C5");

    unsigned char v[4] = {1, 2, 3, 4};
    // One byte short: the call fails but leaves the needed size, 66, in the length, so that the
    // caller can try again with enough room.
    EXPECT_EQ(c.SM2BirthIDSignHash(1, v, 4, g_out, len(65)), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(g_len, 66u);
    EXPECT_EQ(c.GenerateRSAKey(31, 1024, 1), TQ_ERROR_INVALID_ARG) << "key pairs 0 to 30";
    EXPECT_EQ(c.RSAPriKeyCipher(1, 0, 1, 512, v, 4, g_out, len()), TQ_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(c.RSAPriKeyCipher(1, 0, 1, 1024, nullptr, 0, g_out, len()), TQ_ERROR_PRIVATE_KEY_OP);
    // 1024 bits make 128 bytes, so room for 100 is refused and the needed 128 is reported.
    EXPECT_EQ(c.RSAPriKeyCipher(1, 0, 1, 1024, v, 4, g_out, len(100)), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(g_len, 128u);
    EXPECT_EQ(c.WriteTmpSymKey(2, v, 4), TQ_ERROR_INVALID_ARG);
    // The count is kept because the 16-byte key passes the length check that stopped the 4-byte
    // one, and still no command may follow.
    size_t sent = device.commands.size();
    unsigned char k16[16] = {0};
    EXPECT_EQ(c.WriteTmpSymKey(2, k16, 16), TQ_ERROR_GEN_KEYPAIR);
    EXPECT_EQ(device.commands.size(), sent) << "no command loads a temporary key";
    EXPECT_EQ(c.SM3Hash(1, 1, v, 4, g_out, len()), TQ_ERROR_INVALID_ARG)
        << "length byte 1 + 1 != 4";
}

TEST_F(CardLayers, KeyPartsGoRightAlignedFromTheirFields)
{
    ktest::ScriptedDevice device;
    CryptoAlgAPDU c(&device);
    R_RSA_PUBLIC_KEY pub;
    memset(&pub, 0, sizeof pub);
    pub.bits = 1024;
    // A 1024-bit modulus fills the last 128 bytes of its 256-byte field. With each byte equal to
    // its index, the first byte sent must be 80 hex, the value at index 128.
    for (int i = 0; i < 256; ++i)
        pub.modulus[i] = static_cast<unsigned char>(i);
    // The last four bytes of the field become 00 01 00 01, the exponent 65537, which goes out
    // first and as exactly four bytes.
    pub.exponent[253] = 0x01;
    pub.exponent[255] = 0x01;
    EXPECT_EQ(c.UpdateRSAPubKey(1, &pub), 0u);
    ASSERT_EQ(device.commands.size(), 2u);
    EXPECT_EQ(toHex(device.commands[0]), "C07C020200000400010001");
    // Seven header bytes end in the length 80, and the eighth is the first data byte, which
    // happens to be 80 too.
    EXPECT_EQ(toHex(Bytes(device.commands[1].begin(), device.commands[1].begin() + 8)),
              "C07C020100008080");
    EXPECT_EQ(device.commands[1].size(), 7u + 128u);

    R_RSA_PRIVATE_KEY pri;
    memset(&pri, 0, sizeof pri);
    pri.bits = 2048;
    pri.coefficient[0] = 0x99;
    // Clearing the list makes the indices below count from this call's first command.
    device.commands.clear();
    EXPECT_EQ(c.UpdateRSAPriKey(1, &pri), 0u);
    ASSERT_EQ(device.commands.size(), 5u);
    // Each part of the private key is marked by one bit in the fourth byte. At 2048 bits a part is
    // half the modulus length, 1024 bits, hence the length 000080.
    const char* parts[] = {"04", "08", "10", "20", "40"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(toHex(Bytes(device.commands[i].begin(), device.commands[i].begin() + 7)),
                  std::string("C07C02") + parts[i] + "000080");
    // Index 7 is the first byte after the header: the coefficient goes last and starts with its
    // own first byte.
    EXPECT_EQ(device.commands[4][7], 0x99);

    _SM2KEYPAIRBLOB sm2;
    memset(&sm2, 0, sizeof sm2);
    sm2.BitLen = 256;
    // A 256-bit value takes the last 32 bytes of its field, index 32 to 63. The marks sit on both
    // ends of that range: AA must open the first command's data and DD must close the third.
    sm2.XCoordinate[32] = 0xAA;
    sm2.PrivateKey[63] = 0xDD;
    device.commands.clear();
    EXPECT_EQ(c.UpdateSM2KeyPair(4, &sm2), 0u);
    ASSERT_EQ(device.commands.size(), 3u);
    EXPECT_EQ(toHex(Bytes(device.commands[0].begin(), device.commands[0].begin() + 6)),
              "C07C020120AA");
    EXPECT_EQ(device.commands[2].back(), 0xDD);
    // No queued answers are left, so the new default answer meets the import at once and a refused
    // part has to surface as the import error.
    device.defaultAnswer = hex("6A80");
    EXPECT_EQ(c.UpdateSM2KeyPair(4, &sm2), TQ_ERROR_IMPORT_KEYPAIR);
}
