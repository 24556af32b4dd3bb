/*
 * Reads the kernel's settings from the configuration file into process-wide variables and hands
 * out the more delicate ones through functions. InitConfigValue fills everything and may run again
 * on a later binding; ClearConfigValue drops the key-pair ranges, the derivation table and the
 * default PINs. The ranges, their sum, the seeds and the purpose texts are shared under
 * g_configMutex, and their getters return copies. Before deriving a card key, CardKeyValuesFor
 * tells whether the values it needs are configured.
 */
#include "core/KernelConfig.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "LoadTQUtil.h"
#include "TQLasting.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

// The initial values here are the same defaults that InitConfigValue passes for a missing key, so
// a change to one has to be made in both places.
char g_szCSPName[TQ_CFG_NAME_LEN] = TQ_KERNEL_DEFAULT_CSP_NAME;
unsigned long g_ulSKAlg = 0;
unsigned long g_ulTranHashMeth = 1;
unsigned long g_ulSecMsg = 1;
unsigned long g_ulMaxContainerCount = 5;
unsigned long g_ulSerialNumberLen = 1;
unsigned long g_ulEraseMF = 1;
unsigned long g_ulSupportMaxLabelLen = 16;
char g_szSupportProgramID[TQ_CFG_NAME_LEN] = "";
// In milliseconds; KernelGuard takes it as the deadline of a whole kernel call, shared by the
// waits in it.
unsigned long g_ulCardWaitTime = TQ_CARD_WAIT_DEFAULT_MS;

// 0 makes FindAvailableKeyIndex stay within the configured range of the key type; any other value
// lets it search all indexes.
unsigned long g_ulGenKeyMode = 1;

unsigned long g_ulSupportDevType = 1;
char g_szTQFilterWords[TQ_CFG_LIST_LEN] = "";
char g_szCCIDFilterWords[TQ_CFG_LIST_LEN] = "";
char g_szUMSFilterWords[TQ_CFG_LIST_LEN] = "";
char g_szHIDFilterWords[TQ_CFG_LIST_LEN] = "";
char g_szVirtualReaderWords[TQ_CFG_LIST_LEN] = "";

char g_szDefaultPIN[TQ_CFG_NAME_LEN] = TQ_KERNEL_DEFAULT_PIN;
char g_szDefaultSOPIN[TQ_CFG_NAME_LEN] = TQ_KERNEL_DEFAULT_SOPIN;
unsigned long g_ulCachePIN = 1;
unsigned long g_ulRetryTimes = 10;
unsigned long g_ulSoRetryTimes = 15;

char g_szSerialPrefix[TQ_CFG_NAME_LEN] = "";
char g_szRandPersonalization[TQ_CFG_NAME_LEN] = "";
char g_szTrustedCAFile[TQ_TRUSTED_CA_COUNT][TQ_CFG_NAME_LEN] = {};

namespace
{
const char* const kTrustedCAKeys[TQ_TRUSTED_CA_COUNT] = {"CACertFile", "RootCertFile",
                                                         "PTRootCertFile", "PTCACertFile"};

// The range list and the derivation table are read by other threads' calls
// while a second binding of the process reads the settings again.
std::mutex g_configMutex;
// Never destroyed (a host may unbind the kernel from its exit handler);
// ClearConfigValue gives their memory back.
TQLasting<std::vector<KeyPairRange>> g_keyPairRanges;
unsigned long g_ulKeyPairSum = 0;
char g_szKeyGenSeed[TQ_KEYGEN_SEED_COUNT][TQ_CFG_NAME_LEN] = {};
// One flag for the whole table: a single missing or overlong seed makes GetKeyGenSeed refuse all
// of them.
bool g_bKeyGenSeedsValid = false;
// Indexed by purpose number. Entry 0 stays empty, since the configured texts start at
// PurposeText1.
TQLasting<std::string> g_purposeSuffix[TQ_KEY_PURPOSE_COUNT];

// False when the value does not fit the buffer (it then takes the default).
bool readString(const char* section, const char* key, const char* defaultValue, char* buffer,
                unsigned long capacity)
{
    // In: the room in the buffer, which the call may change; capacity keeps the original for the
    // steps below.
    unsigned long length = capacity;
    memset(buffer, 0, capacity);
    unsigned long rc =
        TQUtil_GetIniStringA(section, key, defaultValue, buffer, &length, TQ_PATH_CONFIG_FILE);
    if (rc != 0)
    {
        // An unreadable file: every key keeps its built-in default.
        memset(buffer, 0, capacity);
        snprintf(buffer, capacity, "%s", defaultValue);
    }
    buffer[capacity - 1] = '\0';
    // Other failures answer true, because the default now stands in the buffer as a usable value.
    return rc != TQ_ERROR_BUFFER_TOO_SMALL;
}

unsigned long readNumber(const char* section, const char* key, unsigned int defaultValue)
{
    return TQUtil_GetIniUIntA(section, key, defaultValue, TQ_PATH_CONFIG_FILE);
}

// The names arrive as one list separated by semicolons, and their order is kept because it decides
// where each range starts. When the names cannot be read, the result is an empty list with sum 0.
std::vector<KeyPairRange> readKeyPairRanges(unsigned long* sum)
{
    std::vector<KeyPairRange> ranges;
    *sum = 0;
    char names[TQ_CFG_LIST_LEN] = {0};
    if (TQUtil_GetIniKeyNamesA(TQ_CFG_SECTION_KEYPAIRS, names, sizeof names, TQ_PATH_CONFIG_FILE) !=
        0)
        return ranges;
    names[sizeof names - 1] = '\0';
    const char* p = names;
    while (*p != '\0')
    {
        const char* end = strchr(p, ';');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // Skips the empty piece between two semicolons: "A;;B" gives A and B. After a closing
        // semicolon p stands on the NUL and the loop ends.
        if (len > 0)
        {
            std::string name(p, len);
            // A name without a number keeps its entry with count 0, which takes up no indexes.
            unsigned long count = readNumber(TQ_CFG_SECTION_KEYPAIRS, name.c_str(), 0);
            ranges.push_back({name, count});
            *sum += count;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return ranges;
}
}  // namespace

// Answers 0 even when the file cannot be read, since the settings then hold their defaults.
// Missing seeds or purpose texts do not fail it either; they are logged here and refused later,
// when a derivation asks for them.
unsigned long InitConfigValue()
{
    const char* s = TQ_CFG_SECTION_TOKEN;
    readString(s, "CSPName", TQ_KERNEL_DEFAULT_CSP_NAME, g_szCSPName, sizeof g_szCSPName);
    g_ulSKAlg = readNumber(s, "SKAlg", 0);
    g_ulTranHashMeth = readNumber(s, "TranHashMeth", 1);
    g_ulSecMsg = readNumber(s, "SecMsg", 1);
    g_ulMaxContainerCount = readNumber(s, "MaxContainerCount", 5);
    g_ulSerialNumberLen = readNumber(s, "SerialNumberLen", 1);
    g_ulEraseMF = readNumber(s, "EraseMF", 1);
    g_ulSupportMaxLabelLen = readNumber(s, "SupportMaxLabelLen", 16);
    readString(s, "SupportProgramID", "", g_szSupportProgramID, sizeof g_szSupportProgramID);
    g_ulCardWaitTime = readNumber(s, "CardWaitTime", TQ_CARD_WAIT_DEFAULT_MS);

    g_ulGenKeyMode = readNumber(TQ_CFG_SECTION_KEYPAIRS, "GenKeyMode", 1);

    s = TQ_CFG_SECTION_DEVICE;
    g_ulSupportDevType = readNumber(s, "SupportDevType", 1);
    readString(s, "TQFilterWords", "", g_szTQFilterWords, sizeof g_szTQFilterWords);
    readString(s, "CCIDFilterWords", "", g_szCCIDFilterWords, sizeof g_szCCIDFilterWords);
    readString(s, "UMSFilterWords", "", g_szUMSFilterWords, sizeof g_szUMSFilterWords);
    readString(s, "HIDFilterWords", "", g_szHIDFilterWords, sizeof g_szHIDFilterWords);
    readString(s, "VirtualReaderWords", "", g_szVirtualReaderWords, sizeof g_szVirtualReaderWords);

    s = TQ_CFG_SECTION_PIN;
    readString(s, "DefaultPIN", TQ_KERNEL_DEFAULT_PIN, g_szDefaultPIN, sizeof g_szDefaultPIN);
    readString(s, "DefaultSOPIN", TQ_KERNEL_DEFAULT_SOPIN, g_szDefaultSOPIN,
               sizeof g_szDefaultSOPIN);
    g_ulCachePIN = readNumber(s, "CachePIN", 1);
    g_ulRetryTimes = readNumber(s, "RetryTimes", 10);
    g_ulSoRetryTimes = readNumber(s, "SoRetryTimes", 15);

    s = TQ_CFG_SECTION_KEYMAKER;
    readString(s, "SerialPrefix", "", g_szSerialPrefix, sizeof g_szSerialPrefix);
    readString(s, "RandomPersonalization", "", g_szRandPersonalization,
               sizeof g_szRandPersonalization);
    for (int i = 0; i < TQ_TRUSTED_CA_COUNT; ++i)
        readString(s, kTrustedCAKeys[i], "", g_szTrustedCAFile[i], sizeof g_szTrustedCAFile[i]);

    // Seeds, texts and ranges are gathered in locals first, so the file is read without the mutex
    // and other threads keep seeing the previous table until the new one is complete.
    char seeds[TQ_KEYGEN_SEED_COUNT][TQ_CFG_NAME_LEN];
    bool seedsValid = true;
    for (int i = 0; i < TQ_KEYGEN_SEED_COUNT; ++i)
    {
        char key[32];
        snprintf(key, sizeof key, "DerivationSeed%d", i);
        bool fits = readString(s, key, "", seeds[i], sizeof seeds[i]);
        // Two limits apply: the value must fit the buffer, and it must not exceed
        // TQ_KEYGEN_SEED_MAX_LEN.
        if (!fits || strlen(seeds[i]) > TQ_KEYGEN_SEED_MAX_LEN)
        {
            TQ_LOG(0x4000, "InitConfigValue: [KeyMaker] %s is longer than %d bytes", key,
                   TQ_KEYGEN_SEED_MAX_LEN);
            seedsValid = false;
        }
        else if (seeds[i][0] == '\0')
        {
            // No derivation from an empty seed: the table is the maker's to give.
            TQ_LOG(0x4000, "InitConfigValue: [KeyMaker] %s is not configured", key);
            seedsValid = false;
        }
    }
    std::string suffixes[TQ_KEY_PURPOSE_COUNT];
    for (int i = 1; i < TQ_KEY_PURPOSE_COUNT; ++i)
    {
        char key[32];
        snprintf(key, sizeof key, "PurposeText%d", i);
        char text[TQ_CFG_NAME_LEN];
        readString(s, key, "", text, sizeof text);
        suffixes[i] = text;
        if (text[0] == '\0')
            TQ_LOG(0x4000, "InitConfigValue: [KeyMaker] %s is not configured", key);
    }

    unsigned long sum = 0;
    std::vector<KeyPairRange> ranges = readKeyPairRanges(&sum);

    std::lock_guard<std::mutex> guard(g_configMutex);
    // Copied even when a seed was refused; g_bKeyGenSeedsValid, set under the same lock, keeps
    // such a table from being used.
    memcpy(g_szKeyGenSeed, seeds, sizeof seeds);
    // Removes the seeds from the stack, where they would otherwise remain after the return.
    TQSecureWipe(seeds, sizeof seeds);
    g_bKeyGenSeedsValid = seedsValid;
    for (int i = 0; i < TQ_KEY_PURPOSE_COUNT; ++i)
        *g_purposeSuffix[i] = suffixes[i];
    // The old list moves into the local and is freed at the return, after the guard, declared
    // later, has released the mutex.
    g_keyPairRanges->swap(ranges);
    g_ulKeyPairSum = sum;
    return 0;
}

void ClearConfigValue()
{
    std::lock_guard<std::mutex> guard(g_configMutex);
    // Swapping with an empty temporary frees the storage, which clear() would keep allocated. The
    // objects themselves stay and can be filled again by InitConfigValue.
    std::vector<KeyPairRange>().swap(*g_keyPairRanges);
    for (TQLasting<std::string>& suffix : g_purposeSuffix)
        std::string().swap(*suffix);
    g_ulKeyPairSum = 0;
    TQSecureWipe(g_szKeyGenSeed, sizeof g_szKeyGenSeed);
    g_bKeyGenSeedsValid = false;
    // The default PINs are unusable from here until InitConfigValue reads them again; the other
    // plain settings keep their last values.
    TQSecureWipe(g_szDefaultPIN, sizeof g_szDefaultPIN);
    TQSecureWipe(g_szDefaultSOPIN, sizeof g_szDefaultSOPIN);
}

// A copy made under the mutex, so callers can walk it while another thread replaces the list.
std::vector<KeyPairRange> GetKeyPairRanges()
{
    std::lock_guard<std::mutex> guard(g_configMutex);
    return *g_keyPairRanges;
}

unsigned long GetKeyPairSum()
{
    std::lock_guard<std::mutex> guard(g_configMutex);
    return g_ulKeyPairSum;
}

// The bytes are handed over without the closing NUL. When the answer is false, seed is left as it
// was.
bool GetKeyGenSeed(unsigned long index, TQSecretBytes* seed)
{
    std::lock_guard<std::mutex> guard(g_configMutex);
    if (!g_bKeyGenSeedsValid || index >= TQ_KEYGEN_SEED_COUNT)
        return false;
    const char* text = g_szKeyGenSeed[index];
    seed->assign(text, text + strlen(text));
    return true;
}

// Checks a value the caller already has; null and empty both count as not configured. The log gets
// the key's name and not its value.
unsigned long KeyMakerValue(const char* key, const char* value)
{
    if (value != nullptr && value[0] != '\0')
        return 0;
    TQ_LOG(0x4000, "[KeyMaker] %s is not configured", key ? key : "");
    return TQ_ERROR_NO_MAKER_VALUES;
}

unsigned long CardKeyValuesFor(unsigned long purpose)
{
    std::lock_guard<std::mutex> guard(g_configMutex);
    if (!g_bKeyGenSeedsValid)
    {
        TQ_LOG(0x4000, "card-key derivation: the [KeyMaker] seed table is not configured");
        return TQ_ERROR_NO_MAKER_VALUES;
    }
    // Purposes outside the table, 0 included, have no text to check and pass once the seeds are
    // valid; GetKeyPurposeSuffix answers an empty string for them. Purpose 2 with an empty
    // PurposeText2 is refused.
    if (purpose >= 1 && purpose < TQ_KEY_PURPOSE_COUNT && g_purposeSuffix[purpose]->empty())
    {
        TQ_LOG(0x4000, "card-key derivation: [KeyMaker] PurposeText%lu is not configured", purpose);
        return TQ_ERROR_NO_MAKER_VALUES;
    }
    return 0;
}

std::string GetKeyPurposeSuffix(unsigned long purpose)
{
    std::lock_guard<std::mutex> guard(g_configMutex);
    return purpose < TQ_KEY_PURPOSE_COUNT ? *g_purposeSuffix[purpose] : std::string();
}
