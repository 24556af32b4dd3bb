/*
 * Translates card status words into kernel result codes by scanning small rule tables. The rule
 * arrays stay private to the unnamed namespace; the exported tables at the end pair each array
 * with the result for status words it doesn't name. Several commands share one array and differ
 * only in that fallback, so a row added to a shared array changes all of them.
 */
#include "card/StatusWords.h"

#include "TQResultCodes.h"

// Scans from the top, so an exact row must stand before a masked row that covers it. With
// kVerifyPin, 63 C0 stops at the first row as locked, while 63 C2 fails the exact rows, becomes 63
// C0 under kTries and gives TQ_ERROR_PIN_INCORRECT. No row here has the value 0, so status word 0
// ends in the fallback.
unsigned long MapStatusWord(const SwTable& table, unsigned short sw)
{
    for (size_t i = 0; i < table.count; ++i)
        if ((sw & table.rules[i].mask) == table.rules[i].value)
            return table.rules[i].result;
    return table.otherwise;
}

namespace swtables
{
namespace
{
// The row count is deduced from the array, so adding a row needs no second edit. The table keeps
// only a pointer to the rows, which must therefore have static storage.
template <size_t N>
constexpr SwTable make(const SwRule (&rules)[N], unsigned long otherwise)
{
    return SwTable{rules, N, otherwise};
}

const unsigned short kAll = 0xFFFF;
const unsigned short kTries = 0xFFF0;  // 63 Cx

const SwRule verifyPin[] = {
    {0x63C0, kAll, TQ_ERROR_PIN_LOCKED},      {0x6983, kAll, TQ_ERROR_PIN_LOCKED},
    {0x6982, kAll, TQ_ERROR_SECURITY_STATUS}, {0x63C0, kTries, TQ_ERROR_PIN_INCORRECT},
    {0x9001, kAll, TQ_ERROR_WAIT_BUTTON},     {0x9000, kAll, 0},
};
// Differs from verifyPin only in the result for 63 C1 to 63 CF, so callers can tell a failed
// change from a failed verification.
const SwRule changePin[] = {
    {0x63C0, kAll, TQ_ERROR_PIN_LOCKED},      {0x6983, kAll, TQ_ERROR_PIN_LOCKED},
    {0x6982, kAll, TQ_ERROR_SECURITY_STATUS}, {0x63C0, kTries, TQ_ERROR_PIN_CHANGE_INCORRECT},
    {0x9001, kAll, TQ_ERROR_WAIT_BUTTON},     {0x9000, kAll, 0},
};
// No exact 63 C0 row is needed: every 63 Cx counts as locked here, whatever number of tries it
// carries.
const SwRule unlockPin[] = {
    {0x6982, kAll, TQ_ERROR_SECURITY_STATUS},
    {0x6983, kAll, TQ_ERROR_PIN_LOCKED},
    {0x63C0, kTries, TQ_ERROR_PIN_LOCKED},
    {0x9000, kAll, 0},
};
const SwRule pinInfo[] = {
    {0x6700, kAll, TQ_ERROR_TRANS_ABORTED},     {0x6A86, kAll, TQ_ERROR_TRANS_ABORTED},
    {0x6985, kAll, TQ_ERROR_CONDITIONS_OF_USE}, {0x6986, kAll, TQ_ERROR_CONDITIONS_OF_USE},
    {0x6A82, kAll, TQ_ERROR_FILE_NOT_FOUND},    {0x9000, kAll, 0},
    {0x9001, kAll, TQ_ERROR_WAIT_BUTTON},
};
const SwRule select[] = {
    {0x6A81, kAll, TQ_ERROR_FILE_NOT_FOUND},
    {0x6A82, kAll, TQ_ERROR_FILE_NOT_FOUND},
    {0x6A83, kAll, TQ_ERROR_FILE_NOT_FOUND},
    {0x9303, kAll, TQ_ERROR_FILE_NOT_FOUND},
    {0x9000, kAll, 0},
};

// The rows the three transaction operations share; each adds its own first.
#define TQ_TRANSACTION_ROWS                                                                  \
    {0x9000, kAll, 0}, {0x9001, kAll, TQ_ERROR_WAIT_BUTTON},                                 \
        {0x6002, kAll, TQ_ERROR_USER_REFUSED}, {0x6003, kAll, TQ_ERROR_TRANS_TIMEOUT},       \
        {0x63C0, kAll, TQ_ERROR_PIN_LOCKED}, {0x6983, kAll, TQ_ERROR_PIN_LOCKED},            \
        {0x63C0, kTries, TQ_ERROR_PIN_INCORRECT_TRANS}, {0xD100, kAll, TQ_ERROR_KEY_BUSY},   \
        {0xD101, kAll, TQ_ERROR_KEY_WAIT_USER}, {0xD104, kAll, TQ_ERROR_TRANS_ABORTED},      \
        {0xD105, kAll, TQ_ERROR_TRANS_NEED_PIN}, {0xD109, kAll, TQ_ERROR_CONDITIONS_OF_USE}, \
    {                                                                                        \
        0xD10C, kAll, TQ_ERROR_WAITING                                                       \
    }
const SwRule transactionData[] = {TQ_TRANSACTION_ROWS};
// The row order matters only inside the shared rows, where exact 63 C0 precedes its masked form;
// 67 CD overlaps none of them.
const SwRule transactionSignature[] = {{0x67CD, kAll, TQ_ERROR_TRANS_ABORTED}, TQ_TRANSACTION_ROWS};
const SwRule pressStatus[] = {{0x9003, kAll, TQ_ERROR_PRESS_PENDING}, TQ_TRANSACTION_ROWS};
#undef TQ_TRANSACTION_ROWS

const SwRule transactionEnd[] = {{0x66FE, kAll, TQ_ERROR_TRANS_ABORTED}, {0x9000, kAll, 0}};
const SwRule ok[] = {{0x9000, kAll, 0}};
const SwRule lifeCycle[] = {{0x9000, kAll, 0}, {0x9006, kAll, 0}};
// Key-pair commands answer 69 82 with the code that makes the callers log in
// and retry.
const SwRule generateRsa[] = {{0x9000, kAll, 0},
                              {0x9001, kAll, TQ_ERROR_WAIT_BUTTON},
                              {0x6982, kAll, TQ_ERROR_SECURITY_STATUS}};
// Has no row for 90 01, unlike generateRsa, so that answer falls to the fallback of whichever
// table uses these rows.
const SwRule keyPair[] = {{0x9000, kAll, 0}, {0x6982, kAll, TQ_ERROR_SECURITY_STATUS}};
}  // namespace

// The extern declarations in the header give these const objects external linkage; without them
// each would be local to this file.
const SwTable kVerifyPin = make(verifyPin, TQ_ERROR_GENERAL);
const SwTable kChangePin = make(changePin, TQ_ERROR_GENERAL);
const SwTable kUnlockPin = make(unlockPin, TQ_ERROR_PIN_UNBLOCK);
const SwTable kPinInfo = make(pinInfo, TQ_ERROR_GENERAL);
const SwTable kSelect = make(select, TQ_ERROR_SELECT_FILE);
const SwTable kTransactionData = make(transactionData, TQ_ERROR_TRANS_OTHER);
const SwTable kTransactionSignature = make(transactionSignature, TQ_ERROR_TRANS_OTHER);
const SwTable kPressStatus = make(pressStatus, TQ_ERROR_TRANS_OTHER);
const SwTable kTransactionEnd = make(transactionEnd, TQ_ERROR_ALL_ONES);
const SwTable kOkOrFailed = make(ok, TQ_ERROR_ALL_ONES);
const SwTable kLifeCycle = make(lifeCycle, TQ_ERROR_ALL_ONES);
const SwTable kGenerateRsa = make(generateRsa, TQ_ERROR_GEN_KEYPAIR);
const SwTable kGenerateSm2 = make(keyPair, TQ_ERROR_GEN_KEYPAIR);
const SwTable kImport = make(keyPair, TQ_ERROR_IMPORT_KEYPAIR);
const SwTable kSecurityStatus = make(ok, TQ_ERROR_SECURITY_STATUS);
const SwTable kPrivateKey = make(keyPair, TQ_ERROR_PRIVATE_KEY_OP);
const SwTable kReadPublicKey = make(ok, TQ_ERROR_READ_PUBKEY);
}  // namespace swtables
