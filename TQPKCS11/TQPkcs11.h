// The PKCS#11 v2.20 types, constants and prototypes of the provider, from
// p11-kit's header in its standard names (CRYPTOKI_COMPAT). Every file of the
// provider includes this header, never <p11-kit/pkcs11.h> itself.
//
// p11-kit's header needs no platform macros from its includer, but it differs
// from the OASIS header in three ways that matter here:
// - it does not define CK_PTR, CK_DECLARE_FUNCTION,
//   CK_DECLARE_FUNCTION_POINTER or CK_CALLBACK_FUNCTION; they are given below
//   with their meaning on this platform;
// - its GNU names (struct ck_attribute with value, value_len, ...) are the
//   default unless CRYPTOKI_COMPAT is set, so it is set here and CRYPTOKI_GNU
//   is refused;
// - it leaves some of its lower-case renaming macros defined (iv_len for
//   ulIvLen, hash_alg for hashAlg, ...). They would rename any identifier of
//   the provider that happens to carry one of those names, so they are
//   removed again; the structures keep the PKCS#11 member names.
#ifndef TQ_PKCS11_H
#define TQ_PKCS11_H

#ifdef CRYPTOKI_GNU
#error "the provider uses the standard PKCS#11 names: CRYPTOKI_GNU must not be set"
#endif
#ifndef CRYPTOKI_COMPAT
#define CRYPTOKI_COMPAT 1
#endif

#include <p11-kit/pkcs11.h>

#undef aad_len
#undef aad_ptr
#undef ck_rsa_pkcs_mgf_type_t
#undef ck_rsa_pkcs_oaep_source_type_t
#undef counter_bits
#undef data_params
#undef hash_alg
#undef iv_bits
#undef iv_len
#undef iv_ptr
#undef public_data
#undef public_data_len
#undef s_len
#undef shared_data
#undef shared_data_len
#undef source_data
#undef source_data_len
#undef string_data
#undef string_data_len
#undef tag_bits

#ifndef CK_PTR
#define CK_PTR *
#endif
#ifndef CK_DECLARE_FUNCTION
#define CK_DECLARE_FUNCTION(returnType, name) returnType name
#endif
#ifndef CK_DECLARE_FUNCTION_POINTER
#define CK_DECLARE_FUNCTION_POINTER(returnType, name) returnType(*name)
#endif
#ifndef CK_CALLBACK_FUNCTION
#define CK_CALLBACK_FUNCTION(returnType, name) returnType(*name)
#endif

// The SSL 3.0 mechanism parameters of PKCS#11 v2.20, which p11-kit's header
// leaves out.
typedef struct CK_SSL3_RANDOM_DATA
{
    CK_BYTE_PTR pClientRandom;
    CK_ULONG ulClientRandomLen;
    CK_BYTE_PTR pServerRandom;
    CK_ULONG ulServerRandomLen;
} CK_SSL3_RANDOM_DATA;

typedef struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS
{
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_VERSION_PTR pVersion;
} CK_SSL3_MASTER_KEY_DERIVE_PARAMS;

typedef struct CK_SSL3_KEY_MAT_OUT
{
    CK_OBJECT_HANDLE hClientMacSecret;
    CK_OBJECT_HANDLE hServerMacSecret;
    CK_OBJECT_HANDLE hClientKey;
    CK_OBJECT_HANDLE hServerKey;
    CK_BYTE_PTR pIVClient;
    CK_BYTE_PTR pIVServer;
} CK_SSL3_KEY_MAT_OUT;

typedef struct CK_SSL3_KEY_MAT_PARAMS
{
    CK_ULONG ulMacSizeInBits;
    CK_ULONG ulKeySizeInBits;
    CK_ULONG ulIVSizeInBits;
    CK_BBOOL bIsExport;
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_SSL3_KEY_MAT_OUT* pReturnedKeyMaterial;
} CK_SSL3_KEY_MAT_PARAMS;

// The 64-bit layouts that the token kernel, the slot table and the provider's
// attribute entries share.
#ifdef __cplusplus
static_assert(sizeof(CK_ULONG) == 8, "CK_ULONG is 64-bit");
static_assert(sizeof(CK_ATTRIBUTE) == 24, "CK_ATTRIBUTE is type, pointer, length");
#else
_Static_assert(sizeof(CK_ULONG) == 8, "CK_ULONG is 64-bit");
_Static_assert(sizeof(CK_ATTRIBUTE) == 24, "CK_ATTRIBUTE is type, pointer, length");
#endif

#endif
