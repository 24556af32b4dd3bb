/*
 * Serves the rest of the provider with small shared helpers: one process-wide lock, checks of the
 * library's state and of a mechanism, names of codes for diagnostics, and conversions of byte
 * strings. The lock functions work on a single static mutex and return pthread error numbers,
 * while the checks return PKCS#11 codes. The name functions search constant tables and need no
 * lock. The byte helpers keep no state; the hex dump hands a new buffer to its caller, and the
 * trim works inside the caller's own.
 */
#include "P11Util.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "MechList.h"
#include "P11State.h"

namespace
{
// Being of the error-checking kind, it reports a second lock by the same thread instead of
// hanging. It is not recursive, so code that holds it must not call something that takes it again.
pthread_mutex_t g_hP11Mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// Pairs a code with its name; the names are string literals, so pointers to them stay valid for
// the life of the library.
struct CodeName
{
    CK_ULONG code;
    const char* name;
};

// The # operator takes the argument as written, before macro expansion, so N_(CKR_OK) gives the
// value of CKR_OK and the text "CKR_OK". Wrapping N_ in another macro would expand the name first
// and turn the text into a number.
#define N_(name)    \
    {               \
        name, #name \
    }
// The order of the entries carries no meaning for the search. A code added to the provider but not
// here is reported as "UNKNOWN".
const CodeName kReturnCodes[] = {
    N_(CKR_OK),
    N_(CKR_CANCEL),
    N_(CKR_HOST_MEMORY),
    N_(CKR_SLOT_ID_INVALID),
    N_(CKR_GENERAL_ERROR),
    N_(CKR_FUNCTION_FAILED),
    N_(CKR_ARGUMENTS_BAD),
    N_(CKR_NO_EVENT),
    N_(CKR_NEED_TO_CREATE_THREADS),
    N_(CKR_CANT_LOCK),
    N_(CKR_ATTRIBUTE_READ_ONLY),
    N_(CKR_ATTRIBUTE_SENSITIVE),
    N_(CKR_ATTRIBUTE_TYPE_INVALID),
    N_(CKR_ATTRIBUTE_VALUE_INVALID),
    N_(CKR_DATA_INVALID),
    N_(CKR_DATA_LEN_RANGE),
    N_(CKR_DEVICE_ERROR),
    N_(CKR_DEVICE_MEMORY),
    N_(CKR_DEVICE_REMOVED),
    N_(CKR_ENCRYPTED_DATA_INVALID),
    N_(CKR_ENCRYPTED_DATA_LEN_RANGE),
    N_(CKR_FUNCTION_CANCELED),
    N_(CKR_FUNCTION_NOT_PARALLEL),
    N_(CKR_FUNCTION_NOT_SUPPORTED),
    N_(CKR_KEY_HANDLE_INVALID),
    N_(CKR_KEY_SIZE_RANGE),
    N_(CKR_KEY_TYPE_INCONSISTENT),
    N_(CKR_KEY_NOT_NEEDED),
    N_(CKR_KEY_CHANGED),
    N_(CKR_KEY_NEEDED),
    N_(CKR_KEY_INDIGESTIBLE),
    N_(CKR_KEY_FUNCTION_NOT_PERMITTED),
    N_(CKR_KEY_NOT_WRAPPABLE),
    N_(CKR_KEY_UNEXTRACTABLE),
    N_(CKR_MECHANISM_INVALID),
    N_(CKR_MECHANISM_PARAM_INVALID),
    N_(CKR_OBJECT_HANDLE_INVALID),
    N_(CKR_OPERATION_ACTIVE),
    N_(CKR_OPERATION_NOT_INITIALIZED),
    N_(CKR_PIN_INCORRECT),
    N_(CKR_PIN_INVALID),
    N_(CKR_PIN_LEN_RANGE),
    N_(CKR_PIN_EXPIRED),
    N_(CKR_PIN_LOCKED),
    N_(CKR_SESSION_CLOSED),
    N_(CKR_SESSION_COUNT),
    N_(CKR_SESSION_HANDLE_INVALID),
    N_(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    N_(CKR_SESSION_READ_ONLY),
    N_(CKR_SESSION_EXISTS),
    N_(CKR_SESSION_READ_ONLY_EXISTS),
    N_(CKR_SESSION_READ_WRITE_SO_EXISTS),
    N_(CKR_SIGNATURE_INVALID),
    N_(CKR_SIGNATURE_LEN_RANGE),
    N_(CKR_TEMPLATE_INCOMPLETE),
    N_(CKR_TEMPLATE_INCONSISTENT),
    N_(CKR_TOKEN_NOT_PRESENT),
    N_(CKR_TOKEN_NOT_RECOGNIZED),
    N_(CKR_TOKEN_WRITE_PROTECTED),
    N_(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    N_(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    N_(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    N_(CKR_USER_ALREADY_LOGGED_IN),
    N_(CKR_USER_NOT_LOGGED_IN),
    N_(CKR_USER_PIN_NOT_INITIALIZED),
    N_(CKR_USER_TYPE_INVALID),
    N_(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    N_(CKR_USER_TOO_MANY_TYPES),
    N_(CKR_WRAPPED_KEY_INVALID),
    N_(CKR_WRAPPED_KEY_LEN_RANGE),
    N_(CKR_WRAPPING_KEY_HANDLE_INVALID),
    N_(CKR_WRAPPING_KEY_SIZE_RANGE),
    N_(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    N_(CKR_RANDOM_SEED_NOT_SUPPORTED),
    N_(CKR_RANDOM_NO_RNG),
    N_(CKR_BUFFER_TOO_SMALL),
    N_(CKR_SAVED_STATE_INVALID),
    N_(CKR_INFORMATION_SENSITIVE),
    N_(CKR_STATE_UNSAVEABLE),
    N_(CKR_CRYPTOKI_NOT_INITIALIZED),
    N_(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    N_(CKR_MUTEX_BAD),
    N_(CKR_MUTEX_NOT_LOCKED),
};

// The standard mechanisms the diagnostics name (the provider's vendor codes
// and the later SHA-384 and SHA-512 RSA ones are not among them).
const CodeName kMechanisms[] = {
    N_(CKM_RSA_PKCS_KEY_PAIR_GEN),
    N_(CKM_RSA_PKCS),
    N_(CKM_RSA_9796),
    N_(CKM_RSA_X_509),
    N_(CKM_MD2_RSA_PKCS),
    N_(CKM_MD5_RSA_PKCS),
    N_(CKM_SHA1_RSA_PKCS),
    N_(CKM_RIPEMD128_RSA_PKCS),
    N_(CKM_RIPEMD160_RSA_PKCS),
    N_(CKM_RSA_PKCS_OAEP),
    N_(CKM_DSA_KEY_PAIR_GEN),
    N_(CKM_DSA),
    N_(CKM_DSA_SHA1),
    N_(CKM_DH_PKCS_KEY_PAIR_GEN),
    N_(CKM_DH_PKCS_DERIVE),
    N_(CKM_SHA256_RSA_PKCS),
    N_(CKM_RC2_KEY_GEN),
    N_(CKM_RC2_ECB),
    N_(CKM_RC2_CBC),
    N_(CKM_RC2_MAC),
    N_(CKM_RC2_MAC_GENERAL),
    N_(CKM_RC2_CBC_PAD),
    N_(CKM_RC4_KEY_GEN),
    N_(CKM_RC4),
    N_(CKM_DES_KEY_GEN),
    N_(CKM_DES_ECB),
    N_(CKM_DES_CBC),
    N_(CKM_DES_MAC),
    N_(CKM_DES_MAC_GENERAL),
    N_(CKM_DES_CBC_PAD),
    N_(CKM_DES2_KEY_GEN),
    N_(CKM_DES3_KEY_GEN),
    N_(CKM_DES3_ECB),
    N_(CKM_DES3_CBC),
    N_(CKM_DES3_MAC),
    N_(CKM_DES3_MAC_GENERAL),
    N_(CKM_DES3_CBC_PAD),
    N_(CKM_CDMF_KEY_GEN),
    N_(CKM_CDMF_ECB),
    N_(CKM_CDMF_CBC),
    N_(CKM_CDMF_MAC),
    N_(CKM_CDMF_MAC_GENERAL),
    N_(CKM_CDMF_CBC_PAD),
    N_(CKM_MD2),
    N_(CKM_MD2_HMAC),
    N_(CKM_MD2_HMAC_GENERAL),
    N_(CKM_MD5),
    N_(CKM_MD5_HMAC),
    N_(CKM_MD5_HMAC_GENERAL),
    N_(CKM_SHA_1),
    N_(CKM_SHA_1_HMAC),
    N_(CKM_SHA_1_HMAC_GENERAL),
    N_(CKM_RIPEMD128),
    N_(CKM_RIPEMD128_HMAC),
    N_(CKM_RIPEMD128_HMAC_GENERAL),
    N_(CKM_RIPEMD160),
    N_(CKM_RIPEMD160_HMAC),
    N_(CKM_RIPEMD160_HMAC_GENERAL),
    N_(CKM_SHA256),
    N_(CKM_SHA256_HMAC),
    N_(CKM_SHA256_HMAC_GENERAL),
    N_(CKM_SHA384),
    N_(CKM_SHA384_HMAC),
    N_(CKM_SHA384_HMAC_GENERAL),
    N_(CKM_SHA512),
    N_(CKM_SHA512_HMAC),
    N_(CKM_SHA512_HMAC_GENERAL),
    N_(CKM_CAST_KEY_GEN),
    N_(CKM_CAST_ECB),
    N_(CKM_CAST_CBC),
    N_(CKM_CAST_MAC),
    N_(CKM_CAST_MAC_GENERAL),
    N_(CKM_CAST_CBC_PAD),
    N_(CKM_CAST3_KEY_GEN),
    N_(CKM_CAST3_ECB),
    N_(CKM_CAST3_CBC),
    N_(CKM_CAST3_MAC),
    N_(CKM_CAST3_MAC_GENERAL),
    N_(CKM_CAST3_CBC_PAD),
    N_(CKM_CAST5_KEY_GEN),
    N_(CKM_CAST5_ECB),
    N_(CKM_CAST5_CBC),
    N_(CKM_CAST5_MAC),
    N_(CKM_CAST5_MAC_GENERAL),
    N_(CKM_CAST5_CBC_PAD),
    N_(CKM_RC5_KEY_GEN),
    N_(CKM_RC5_ECB),
    N_(CKM_RC5_CBC),
    N_(CKM_RC5_MAC),
    N_(CKM_RC5_MAC_GENERAL),
    N_(CKM_RC5_CBC_PAD),
    N_(CKM_IDEA_KEY_GEN),
    N_(CKM_IDEA_ECB),
    N_(CKM_IDEA_CBC),
    N_(CKM_IDEA_MAC),
    N_(CKM_IDEA_MAC_GENERAL),
    N_(CKM_IDEA_CBC_PAD),
    N_(CKM_GENERIC_SECRET_KEY_GEN),
    N_(CKM_CONCATENATE_BASE_AND_KEY),
    N_(CKM_CONCATENATE_BASE_AND_DATA),
    N_(CKM_CONCATENATE_DATA_AND_BASE),
    N_(CKM_XOR_BASE_AND_DATA),
    N_(CKM_EXTRACT_KEY_FROM_KEY),
    N_(CKM_SSL3_PRE_MASTER_KEY_GEN),
    N_(CKM_SSL3_MASTER_KEY_DERIVE),
    N_(CKM_SSL3_KEY_AND_MAC_DERIVE),
    N_(CKM_SSL3_MD5_MAC),
    N_(CKM_SSL3_SHA1_MAC),
    N_(CKM_MD5_KEY_DERIVATION),
    N_(CKM_MD2_KEY_DERIVATION),
    N_(CKM_SHA1_KEY_DERIVATION),
    N_(CKM_SHA256_KEY_DERIVATION),
    N_(CKM_PBE_MD2_DES_CBC),
    N_(CKM_PBE_MD5_DES_CBC),
    N_(CKM_PBE_MD5_CAST_CBC),
    N_(CKM_PBE_MD5_CAST3_CBC),
    N_(CKM_PBE_MD5_CAST5_CBC),
    N_(CKM_PBE_SHA1_CAST5_CBC),
    N_(CKM_PBE_SHA1_RC4_128),
    N_(CKM_PBE_SHA1_RC4_40),
    N_(CKM_PBE_SHA1_DES3_EDE_CBC),
    N_(CKM_PBE_SHA1_DES2_EDE_CBC),
    N_(CKM_PBE_SHA1_RC2_128_CBC),
    N_(CKM_PBE_SHA1_RC2_40_CBC),
    N_(CKM_PKCS5_PBKD2),
    N_(CKM_PBA_SHA1_WITH_SHA1_HMAC),
    N_(CKM_KEY_WRAP_LYNKS),
    N_(CKM_KEY_WRAP_SET_OAEP),
    N_(CKM_SKIPJACK_KEY_GEN),
    N_(CKM_SKIPJACK_ECB64),
    N_(CKM_SKIPJACK_CBC64),
    N_(CKM_SKIPJACK_OFB64),
    N_(CKM_SKIPJACK_CFB64),
    N_(CKM_SKIPJACK_CFB32),
    N_(CKM_SKIPJACK_CFB16),
    N_(CKM_SKIPJACK_CFB8),
    N_(CKM_SKIPJACK_WRAP),
    N_(CKM_SKIPJACK_PRIVATE_WRAP),
    N_(CKM_SKIPJACK_RELAYX),
    N_(CKM_KEA_KEY_PAIR_GEN),
    N_(CKM_KEA_KEY_DERIVE),
    N_(CKM_FORTEZZA_TIMESTAMP),
    N_(CKM_BATON_KEY_GEN),
    N_(CKM_BATON_ECB128),
    N_(CKM_BATON_ECB96),
    N_(CKM_BATON_CBC128),
    N_(CKM_BATON_COUNTER),
    N_(CKM_BATON_SHUFFLE),
    N_(CKM_BATON_WRAP),
    N_(CKM_ECDSA),
    N_(CKM_ECDSA_SHA1),
    N_(CKM_JUNIPER_KEY_GEN),
    N_(CKM_JUNIPER_ECB128),
    N_(CKM_JUNIPER_CBC128),
    N_(CKM_JUNIPER_COUNTER),
    N_(CKM_JUNIPER_SHUFFLE),
    N_(CKM_JUNIPER_WRAP),
    N_(CKM_FASTHASH),
    N_(CKM_AES_KEY_GEN),
    N_(CKM_AES_ECB),
    N_(CKM_AES_CBC),
    N_(CKM_AES_MAC),
    N_(CKM_AES_MAC_GENERAL),
    N_(CKM_AES_CBC_PAD),
    N_(CKM_AES_CTR),
    N_(CKM_DSA_PARAMETER_GEN),
    N_(CKM_DH_PKCS_PARAMETER_GEN),
    N_(CKM_X9_42_DH_PARAMETER_GEN),
    N_(CKM_VENDOR_DEFINED),
};
#undef N_

// Scans from the front, so the first entry wins if two constants share a value. It never returns
// null, which lets callers print the result directly.
const char* lookup(const CodeName* table, size_t count, CK_ULONG code)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code)
            return table[i].name;
    return "UNKNOWN";
}
}  // namespace

// Changes no state, so repeated calls are harmless.
int InitP11Mutex()
{
    // Statically made for the life of the library: other threads may hold it
    // whenever this is called.
    return 0;
}

// Leaves the mutex usable: destroying one that another thread holds is undefined behaviour.
int DestroyP11Mutex()
{
    return 0;
}

// Returns 0 when the lock is taken, otherwise an errno-style number and not a CK_RV. A thread that
// already holds it gets EDEADLK; that call took nothing and must not be paired with a
// StopP11Mutex.
int StartP11Mutex()
{
    return pthread_mutex_lock(&g_hP11Mutex);
}

// Only the thread that took the lock can release it; any other gets EPERM and the lock stays as it
// was.
int StopP11Mutex()
{
    return pthread_mutex_unlock(&g_hP11Mutex);
}

// Looks only at the mechanism's type; its parameter and parameter length are left for the caller
// to check.
CK_RV validate_mechanism(const CK_MECHANISM* pMechanism)
{
    if (pMechanism == nullptr)
        return CKR_MECHANISM_INVALID;
    // Asks the mechanism list and not kMechanisms above, so a mechanism may be accepted and still
    // print as "UNKNOWN".
    return mech_list_find(pMechanism->mechanism) != nullptr ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_BBOOL st_Initialized()
{
    // The flag is tested first, so p11_inherited runs only when the library is marked initialized;
    // if it then reports true, the answer is still CK_FALSE.
    return g_bInitialized.load() && !p11_inherited() ? CK_TRUE : CK_FALSE;
}

// The string is constant and must not be freed.
const char* p11_get_ckr(CK_RV rv)
{
    // The count comes from the array itself, so new entries need no other change.
    return lookup(kReturnCodes, sizeof kReturnCodes / sizeof kReturnCodes[0], rv);
}

// Matches exact values only: a vendor code above CKM_VENDOR_DEFINED does not fall back to that
// entry.
const char* p11_get_ckm(CK_MECHANISM_TYPE mechanism)
{
    return lookup(kMechanisms, sizeof kMechanisms / sizeof kMechanisms[0], mechanism);
}

// Writes two uppercase hex digits for each byte into a new string. The pointer returned and the
// one in *out are the same buffer, so the caller frees it once, with free. On failure the result
// is null, and so is *out when out was given; a length of 0 succeeds with an empty string.
char* p11_ahex_dump(char** out, const CK_BYTE* data, CK_ULONG len)
{
    if (out == nullptr)
        return nullptr;
    *out = nullptr;
    // Keeps len * 2 + 1 from wrapping round. With a 64-bit size_t the largest length allowed is
    // 2^63 - 1, which needs exactly 2^64 - 1 bytes. Null data is accepted only with length 0.
    if (len > (~static_cast<size_t>(0) - 1) / 2 || (len != 0 && data == nullptr))
        return nullptr;
    // The extra byte, zeroed by calloc, is the terminator; the loop below never writes it.
    char* text = static_cast<char*>(calloc(len * 2 + 1, 1));
    if (text == nullptr)
        return nullptr;
    static const char digits[] = "0123456789ABCDEF";
    for (CK_ULONG i = 0; i < len; ++i)
    {
        // High half first: the byte 0x3F becomes '3' and then 'F'.
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 15];
    }
    *out = text;
    return text;
}

// Skips leading zero bytes without copying: 00 00 01 02 with length 4 gives a pointer two bytes
// further on and length 2. The result points into the caller's buffer, so whoever frees that
// buffer must keep the original pointer.
CK_BYTE* p11_bigint_trim(CK_BYTE* data, CK_ULONG* len)
{
    // Without a length nothing can be trimmed, so the pointer comes back unchanged.
    if (data == nullptr || len == nullptr)
        return data;
    // The length is tested before the byte is read, which stops the scan at the end. An all-zero
    // number shrinks to length 0, and the returned pointer is then one past the last byte and must
    // not be read.
    while (*len > 0 && *data == 0)
    {
        ++data;
        --*len;
    }
    return data;
}

// Gives the same answer on every call and touches no state.
CK_RV QueryTweakValues()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Like the query above, it stores nothing, so a caller must treat the refusal as final.
CK_RV UpdateTweakValues()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
