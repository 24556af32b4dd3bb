// Card status words to kernel result codes, one table per command family.
// A row matches when (sw & mask) == value; the first matching row decides and
// a status word that no row names gets the table's last result.
#ifndef TQ_CARD_STATUS_WORDS_H
#define TQ_CARD_STATUS_WORDS_H

#include <stddef.h>

struct SwRule
{
    unsigned short value;
    unsigned short mask;
    unsigned long result;
};

struct SwTable
{
    const SwRule* rules;
    size_t count;
    unsigned long otherwise;
};

unsigned long MapStatusWord(const SwTable& table, unsigned short sw);

namespace swtables
{
// PIN verification and change (63 Cx: tries left, 63 C0 and 69 83: locked).
extern const SwTable kVerifyPin;
extern const SwTable kChangePin;
// PIN unblocking.
extern const SwTable kUnlockPin;
// PIN information, PIN initialisation.
extern const SwTable kPinInfo;
// SELECT and the key-pair check: file or key not found.
extern const SwTable kSelect;
// Transaction data, signature poll and press status.
extern const SwTable kTransactionData;
extern const SwTable kTransactionSignature;
extern const SwTable kPressStatus;
extern const SwTable kTransactionEnd;
// 90 00 and nothing else, failing with all bits set.
extern const SwTable kOkOrFailed;
// The life-cycle change also takes 90 06.
extern const SwTable kLifeCycle;
// Key-pair generation, import, security state, private-key operations.
extern const SwTable kGenerateRsa;
extern const SwTable kGenerateSm2;
extern const SwTable kImport;
extern const SwTable kSecurityStatus;
extern const SwTable kPrivateKey;
extern const SwTable kReadPublicKey;
}  // namespace swtables

#endif
