// Secret keys of variable length: generic secrets, RC2, RC4, RC5 and the
// CAST family (CAST5 is CKK_CAST128). The value is given at creation, the
// length (CKA_VALUE_LEN) at generation and derivation.
#include "object/rules/RuleSet.h"

namespace
{
// KD is 4 | 16 = 20, the two modes in which the token makes the value and the caller may state its
// length.
const CK_ULONG C = MODE_CREATE, KD = MODE_KEYGEN | MODE_DERIVE;

// For generic secrets, whose length may be left out even at generation.
const required_rule kValueRequired[] = {{CKA_VALUE, C}};
// Generation must state a length; derivation may state one but need not.
const required_rule kLengthRequired[] = {{CKA_VALUE, C}, {CKA_VALUE_LEN, MODE_KEYGEN}};

// Works like a table generator for one key type: kRc2 yields kRc2Attrs, kRc2Defaults and
// kRc2Layer. The required list is an argument because generic secrets use a shorter one than the
// others. The length defaults to 0.
#define VARIABLE_SECRET(name, keytype, required, ...)                                      \
    const attr_rule name##Attrs[] = {__VA_ARGS__};                                         \
    const default_rule name##Defaults[] = {Ulong(CKA_KEY_TYPE, keytype), Empty(CKA_VALUE), \
                                           Ulong(CKA_VALUE_LEN, 0)};                       \
    const rule_layer name##Layer = {name##Attrs, required, name##Defaults,   nullptr,      \
                                    nullptr,     nullptr,  &secret_key_layer};

// Each use pairs two limits that apply in different modes: Sized bounds the byte count of a value
// given at creation, Valued bounds the number in CKA_VALUE_LEN. For CAST5, 16 passes and 0 or 17
// is refused with CKR_ATTRIBUTE_VALUE_INVALID.
VARIABLE_SECRET(kGeneric, CKK_GENERIC_SECRET, kValueRequired, Given(CKA_VALUE, C),
                Given(CKA_VALUE_LEN, KD))
VARIABLE_SECRET(kRc2, CKK_RC2, kLengthRequired, Sized(CKA_VALUE, C, 0, 128),
                Valued(CKA_VALUE_LEN, KD, 0, 128))
VARIABLE_SECRET(kRc4, CKK_RC4, kLengthRequired, Sized(CKA_VALUE, C, 0, 256),
                Valued(CKA_VALUE_LEN, KD, 0, 255))
VARIABLE_SECRET(kRc5, CKK_RC5, kLengthRequired, Sized(CKA_VALUE, C, 0, 255),
                Valued(CKA_VALUE_LEN, KD, 0, 255))
VARIABLE_SECRET(kCast, CKK_CAST, kLengthRequired, Sized(CKA_VALUE, C, 1, 8),
                Valued(CKA_VALUE_LEN, KD, 1, 8))
VARIABLE_SECRET(kCast3, CKK_CAST3, kLengthRequired, Sized(CKA_VALUE, C, 1, 8),
                Valued(CKA_VALUE_LEN, KD, 1, 8))
VARIABLE_SECRET(kCast5, CKK_CAST128, kLengthRequired, Sized(CKA_VALUE, C, 1, 16),
                Valued(CKA_VALUE_LEN, KD, 1, 16))
}  // namespace

extern const rule_set generic_secret_rules = {CKO_SECRET_KEY, CKK_GENERIC_SECRET, false,
                                              &kGenericLayer, sensitive_value};
extern const rule_set rc2_rules = {CKO_SECRET_KEY, CKK_RC2, false, &kRc2Layer, sensitive_value};
extern const rule_set rc4_rules = {CKO_SECRET_KEY, CKK_RC4, false, &kRc4Layer, sensitive_value};
extern const rule_set rc5_rules = {CKO_SECRET_KEY, CKK_RC5, false, &kRc5Layer, sensitive_value};
extern const rule_set cast_rules = {CKO_SECRET_KEY, CKK_CAST, false, &kCastLayer, sensitive_value};
extern const rule_set cast3_rules = {CKO_SECRET_KEY, CKK_CAST3, false, &kCast3Layer,
                                     sensitive_value};
// The CAST5 tables are bound to the type constant CKK_CAST128, which must match the one in the
// macro call.
extern const rule_set cast5_rules = {CKO_SECRET_KEY, CKK_CAST128, false, &kCast5Layer,
                                     sensitive_value};
