// The kernel's settings: read from Config.ini once per InitTQToken into plain
// process globals, each key with its built-in default when it is absent.
//
// Besides the keys of the kernel's own table, the values that a key's maker
// supplies for production live here as settings of section [KeyMaker]: the
// serial-number prefix of the keys served, the personalisation text of the
// negotiation's random generator, the four trusted CA certificate files, and
// the seed table and purpose texts of the card-key derivation. None of them
// has a built-in value, and nothing derives from or matches an empty one.
#ifndef TQ_KERNEL_CONFIG_H
#define TQ_KERNEL_CONFIG_H

#include <string>
#include <vector>

#include "TQSecret.h"
#include "TQTokenKernelApi.h"

#define TQ_KERNEL_DEFAULT_CSP_NAME "TQSTD"
#define TQ_KERNEL_DEFAULT_PIN      "907352"
#define TQ_KERNEL_DEFAULT_SOPIN    "52937146"

#define TQ_CFG_NAME_LEN 260   // names, paths and short texts
#define TQ_CFG_LIST_LEN 1024  // filter-word lists and the key-name list

#define TQ_KEYGEN_SEED_COUNT   16
#define TQ_KEYGEN_SEED_MAX_LEN 32  // bytes of one seed text, without its NUL
#define TQ_KEY_PURPOSE_COUNT   11  // purposes 0 to 10; 0 has no suffix
#define TQ_TRUSTED_CA_COUNT    4   // CA, root, PT root, PT CA, in the order they chain

#define TQ_CFG_SECTION_TOKEN    "TQTokenInfo"
#define TQ_CFG_SECTION_KEYPAIRS "InitKeypairsNum"
#define TQ_CFG_SECTION_DEVICE   "DeviceInfo"
#define TQ_CFG_SECTION_PIN      "PIN"
#define TQ_CFG_SECTION_KEYMAKER "KeyMaker"

// [TQTokenInfo]
extern char g_szCSPName[TQ_CFG_NAME_LEN];
extern unsigned long g_ulSKAlg;
extern unsigned long g_ulTranHashMeth;
extern unsigned long g_ulSecMsg;
extern unsigned long g_ulMaxContainerCount;
extern unsigned long g_ulSerialNumberLen;
extern unsigned long g_ulEraseMF;
extern unsigned long g_ulSupportMaxLabelLen;
extern char g_szSupportProgramID[TQ_CFG_NAME_LEN];
// Milliseconds one exchange may spend polling a busy key and fetching answers
// of a wrong length before it fails (the card lock is held meanwhile); its
// default, TQ_CARD_WAIT_DEFAULT_MS, leaves a key the time it may take for an
// RSA-2048 pair; the bound still ends a key that hangs.
extern unsigned long g_ulCardWaitTime;

// [InitKeypairsNum]
extern unsigned long g_ulGenKeyMode;

// [DeviceInfo]
extern unsigned long g_ulSupportDevType;
extern char g_szTQFilterWords[TQ_CFG_LIST_LEN];
extern char g_szCCIDFilterWords[TQ_CFG_LIST_LEN];
extern char g_szUMSFilterWords[TQ_CFG_LIST_LEN];
extern char g_szHIDFilterWords[TQ_CFG_LIST_LEN];
extern char g_szVirtualReaderWords[TQ_CFG_LIST_LEN];

// [PIN]
extern char g_szDefaultPIN[TQ_CFG_NAME_LEN];
extern char g_szDefaultSOPIN[TQ_CFG_NAME_LEN];
extern unsigned long g_ulCachePIN;
extern unsigned long g_ulRetryTimes;
extern unsigned long g_ulSoRetryTimes;

// [KeyMaker]
extern char g_szSerialPrefix[TQ_CFG_NAME_LEN];
extern char g_szRandPersonalization[TQ_CFG_NAME_LEN];
extern char g_szTrustedCAFile[TQ_TRUSTED_CA_COUNT][TQ_CFG_NAME_LEN];

// One entry of the key-pair range list: a key name of [InitKeypairsNum] with
// its number, in the order the utility library lists the section's keys.
struct KeyPairRange
{
    std::string name;
    unsigned long count;
};

// Reads every key (the utility library must be bound). Replaces the key-pair
// range list, so that a second binding in the same process does not repeat
// its entries. 0.
unsigned long InitConfigValue();

// Empties the key-pair range list and wipes the configured PINs and seeds.
void ClearConfigValue();

// A copy of the key-pair range list, and the sum of its counts.
std::vector<KeyPairRange> GetKeyPairRanges();
unsigned long GetKeyPairSum();

// The card-key derivation's table: false until the settings have been read,
// when a seed is not configured, or when a seed text is longer than
// TQ_KEYGEN_SEED_MAX_LEN bytes.
bool GetKeyGenSeed(unsigned long index, TQSecretBytes* seed);
// The purpose suffix of the derived-key labels (empty for purpose 0).
std::string GetKeyPurposeSuffix(unsigned long purpose);

// A shipped build has no built-in maker values: whatever needs one asks here
// first. 0 when the seed table and the purpose's text are configured (purpose
// 0 has no text), else 0x1000000A and a log line.
unsigned long CardKeyValuesFor(unsigned long purpose);
// 0 when a [KeyMaker] value (the serial prefix, a CA file) is configured,
// else 0x1000000A and a log line naming the key.
unsigned long KeyMakerValue(const char* key, const char* value);

#endif
