// SM2 public and private keys: 256-bit keys with the point's coordinates and
// the private value in attributes of their own.
#include "object/rules/RuleSet.h"

namespace
{
// Unlike the other key types, most SM2 attributes below are open in every mode and use these masks
// only in part.
const CK_ULONG C = MODE_CREATE, K = MODE_KEYGEN;

// With both bounds at 256, the two bit lengths accept that one number. CKA_MODULUS is the only
// attribute here that loses leading zero bytes; the coordinates keep theirs.
const attr_rule kPublAttrs[] = {
    Given(CKA_SM2_CURVE, MODES_ALL), Given(CKA_SM2_X, MODES_ALL),
    Given(CKA_SM2_Y, MODES_ALL),     Valued(CKA_SM2_BITS, MODES_ALL, 256, 256),
    Trimmed(CKA_MODULUS, C),         Valued(CKA_MODULUS_BITS, C | K, 256, 256)};
// Generation needs none of these.
const required_rule kPublRequired[] = {
    {CKA_SM2_CURVE, C}, {CKA_SM2_X, C}, {CKA_SM2_Y, C}, {CKA_SM2_BITS, C}};
const default_rule kPublDefaults[] = {Ulong(CKA_CLASS, CKO_PUBLIC_KEY),
                                      Ulong(CKA_KEY_TYPE, CKK_SM2), Ulong(CKA_SM2_BITS, 256)};
const rule_layer kPubl = {kPublAttrs, kPublRequired, kPublDefaults,  nullptr,
                          nullptr,    nullptr,       &publ_key_layer};

// Here CKA_MODULUS_BITS has no value check, whereas the public table holds it to 256.
const attr_rule kPrivAttrs[] = {Given(CKA_SM2_CURVE, MODES_ALL),
                                Given(CKA_SM2_X, MODES_ALL),
                                Given(CKA_SM2_Y, MODES_ALL),
                                Given(CKA_SM2_D, MODES_ALL),
                                Given(CKA_MODULUS, MODES_ALL),
                                Given(CKA_MODULUS_BITS, MODES_ALL),
                                Valued(CKA_SM2_BITS, MODES_ALL, 256, 256)};
// CKA_SM2_BITS must be stated at creation even though 256 is its only accepted value.
const required_rule kPrivRequired[] = {
    {CKA_SM2_CURVE, C}, {CKA_SM2_BITS, C}, {CKA_SM2_X, C}, {CKA_SM2_Y, C}, {CKA_SM2_D, C}};
// The private value's default is empty like every other empty default.
const default_rule kPrivDefaults[] = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                      Ulong(CKA_KEY_TYPE, CKK_SM2), Empty(CKA_SM2_D)};
const rule_layer kPriv = {kPrivAttrs, kPrivRequired, kPrivDefaults,  nullptr,
                          nullptr,    nullptr,       &priv_key_layer};

// SM2 keeps its private value in CKA_SM2_D, so the shared sensitive_value list, which names
// CKA_VALUE, would not hide it.
const CK_ATTRIBUTE_TYPE kSensitive[] = {CKA_SM2_D};
}  // namespace

extern const rule_set sm2_publ_rules = {CKO_PUBLIC_KEY, CKK_SM2, false, &kPubl, {}};
extern const rule_set sm2_priv_rules = {CKO_PRIVATE_KEY, CKK_SM2, false, &kPriv, kSensitive};
