/*
 * Holds the fixed answer to which mechanisms a slot offers, with a key-size range and a flag set
 * for each. Every table row joins a mechanism code to one of seven named flag sets, so mechanisms
 * of one kind report the same capabilities. The lookup walks the rows in order and hands back a
 * pointer into the table itself. The data are constant, so a lookup takes no lock and needs no
 * set-up call first.
 */
#include "MechList.h"

#include "TQPkcs11Vendor.h"

namespace
{
// Flag sets of the table.
constexpr CK_FLAGS kAsym = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER |
                           CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;       // 0x67B01
// The bits of kAsym less its four sign, verify and recover ones: 0x67B01 - 0x7800 = 0x60301.
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;  // 0x60301
// No recover bits: signing and verification with recovery are reported by the kAsym rows alone.
constexpr CK_FLAGS kSign = CKF_HW | CKF_SIGN | CKF_VERIFY;                                // 0x2801
constexpr CK_FLAGS kPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;                             // 0x10001
constexpr CK_FLAGS kKeyGen = CKF_HW | CKF_GENERATE;                                       // 0x8001
constexpr CK_FLAGS kDigest = CKF_HW | CKF_DIGEST;                                         // 0x401
constexpr CK_FLAGS kDerive = CKF_HW | CKF_DERIVE;                                         // 0x80001
// Ties each set to its number at compile time: a flag added or dropped above stops the build until
// the number here is changed too. kSign, for instance, is 0x1 + 0x800 + 0x2000 = 0x2801.
static_assert(kAsym == 0x67B01 && kCipher == 0x60301 && kSign == 0x2801 && kPairGen == 0x10001 &&
                  kKeyGen == 0x8001 && kDigest == 0x401 && kDerive == 0x80001,
              "mechanism flag sets");

// Listed and admitted, but no manager takes them.
constexpr CK_MECHANISM_TYPE kVendor10003 = 0x00010003UL;
constexpr CK_MECHANISM_TYPE kVendor10007 = 0x00010007UL;
constexpr CK_MECHANISM_TYPE kVendor10008 = 0x00010008UL;
}  // namespace

// One row too many fails to compile, but one too few leaves a zeroed entry of type 0, which is the
// code of CKM_RSA_PKCS_KEY_PAIR_GEN, so MECH_LIST_COUNT has to move with the rows.
const mech_list_entry mech_list[MECH_LIST_COUNT] = {
    {CKM_SM2, {256, 256, kAsym}},
    {kVendor10003, {256, 256, kAsym}},
    {kVendor10007, {0, 0, kCipher}},
    {kVendor10008, {0, 0, kCipher}},
    {CKM_SM2_SIGN_ALT, {256, 256, kSign}},
    {CKM_SM2_SIGN, {256, 256, kSign}},
    {CKM_SM2_KEY_PAIR_GEN, {256, 256, kPairGen}},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, kPairGen}},
    {CKM_DES_KEY_GEN, {0, 0, kKeyGen}},
    {CKM_SSF33_KEY_GEN, {0, 0, kKeyGen}},
    {CKM_AES_KEY_GEN, {0, 0, kKeyGen}},
    {CKM_DES2_KEY_GEN, {0, 0, kKeyGen}},
    {CKM_DES3_KEY_GEN, {0, 0, kKeyGen}},
    {CKM_RSA_PKCS, {1024, 2048, kAsym}},
    {CKM_RSA_X_509, {1024, 2048, kAsym}},
    {CKM_MD2_RSA_PKCS, {512, 2048, kSign}},
    {CKM_MD5_RSA_PKCS, {512, 2048, kSign}},
    {CKM_SHA1_RSA_PKCS, {512, 2048, kSign}},
    {CKM_SHA256_RSA_PKCS, {512, 2048, kSign}},
    {CKM_SHA384_RSA_PKCS, {512, 2048, kSign}},
    {CKM_SHA512_RSA_PKCS, {512, 2048, kSign}},
    {CKM_DES_ECB, {0, 0, kCipher}},
    {CKM_DES_CBC, {0, 0, kCipher}},
    {CKM_DES_CBC_PAD, {0, 0, kCipher}},
    {CKM_SSF33_ECB, {0, 0, kCipher}},
    {CKM_SSF33_CBC, {0, 0, kCipher}},
    {CKM_SSF33_CBC_PAD, {0, 0, kCipher}},
    {CKM_AES_ECB, {0, 0, kCipher}},
    {CKM_AES_CBC, {0, 0, kCipher}},
    {CKM_AES_CBC_PAD, {0, 0, kCipher}},
    {CKM_DES3_ECB, {0, 0, kCipher}},
    {CKM_DES3_CBC, {0, 0, kCipher}},
    {CKM_DES3_CBC_PAD, {0, 0, kCipher}},
    {CKM_SHA_1, {0, 0, kDigest}},
    {CKM_SHA_1_HMAC, {0, 0, kSign}},
    {CKM_SHA_1_HMAC_GENERAL, {0, 0, kSign}},
    {CKM_SHA256, {0, 0, kDigest}},
    {CKM_SHA256_HMAC, {0, 0, kSign}},
    {CKM_SHA256_HMAC_GENERAL, {0, 0, kSign}},
    {CKM_SHA384, {0, 0, kDigest}},
    {CKM_SHA384_HMAC, {0, 0, kSign}},
    {CKM_SHA384_HMAC_GENERAL, {0, 0, kSign}},
    {CKM_SHA512, {0, 0, kDigest}},
    {CKM_SHA512_HMAC, {0, 0, kSign}},
    {CKM_SHA512_HMAC_GENERAL, {0, 0, kSign}},
    {CKM_MD2, {0, 0, kDigest}},
    {CKM_MD2_HMAC, {0, 0, kSign}},
    {CKM_MD2_HMAC_GENERAL, {0, 0, kSign}},
    {CKM_MD5, {0, 0, kDigest}},
    {CKM_MD5_HMAC, {0, 0, kSign}},
    {CKM_MD5_HMAC_GENERAL, {0, 0, kSign}},
    {CKM_SM3, {0, 0, kDigest}},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, {48, 48, kKeyGen}},
    {CKM_SSL3_MASTER_KEY_DERIVE, {48, 48, kDerive}},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, {48, 48, kDerive}},
    {CKM_SSL3_MD5_MAC, {384, 384, kSign}},
    {CKM_SSL3_SHA1_MAC, {384, 384, kSign}},
};

// The pointer is into static storage: it stays valid while the module is loaded and is not the
// caller's to free. Only the code is compared; flags and key sizes are left to the caller.
const mech_list_entry* mech_list_find(CK_MECHANISM_TYPE type)
{
    // Were a code listed twice, the earlier row would hide the later one.
    for (const mech_list_entry& entry : mech_list)
        if (entry.type == type)
            return &entry;
    return nullptr;
}
