// RSA public and private keys.
#include "object/rules/RuleSet.h"

namespace
{
const CK_ULONG C = MODE_CREATE, K = MODE_KEYGEN;

// The bit length follows the modulus the caller gave, as given.
CK_RV modulusBits(attr_template* d, const attr_template* caller, CK_ULONG)
{
    // Read only when the search succeeds, so it is never followed while null.
    attr_entry* m = nullptr;
    // Whole bytes are counted, leading zeros included: 128 bytes give 1024 bits and 129 give 1032.
    // Without a modulus the result is 0.
    CK_ULONG bits = template_attribute_find(caller, CKA_MODULUS, &m) ? m->ulValueLen * 8 : 0;
    return template_set_ulong(d, CKA_MODULUS_BITS, bits);
}

// Modulus and bit length exclude each other by mode: creation takes the modulus, generation the
// length. A length must be 512 to 4096 and a multiple of 8, so 1024 passes and 1025 is refused.
const attr_rule kPublAttrs[] = {Trimmed(CKA_MODULUS, C), Trimmed(CKA_PUBLIC_EXPONENT, C | K),
                                Valued(CKA_MODULUS_BITS, K, 512, 4096, 8)};
const required_rule kPublRequired[] = {
    {CKA_MODULUS, C}, {CKA_PUBLIC_EXPONENT, C | K}, {CKA_MODULUS_BITS, K}};
// CKA_MODULUS_BITS is absent because modulusBits computes it from the caller's template.
const default_rule kPublDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_RSA), Empty(CKA_MODULUS),
                                      Empty(CKA_PUBLIC_EXPONENT)};
const rule_layer kPubl = {kPublAttrs, kPublRequired, kPublDefaults,  modulusBits,
                          nullptr,    nullptr,       &publ_key_layer};

const attr_rule kPrivAttrs[] = {Trimmed(CKA_MODULUS, C),          Trimmed(CKA_PUBLIC_EXPONENT, C),
                                Trimmed(CKA_PRIVATE_EXPONENT, C), Trimmed(CKA_PRIME_1, C),
                                Trimmed(CKA_PRIME_2, C),          Trimmed(CKA_EXPONENT_1, C),
                                Trimmed(CKA_EXPONENT_2, C),       Trimmed(CKA_COEFFICIENT, C)};
// Creation needs the complete set, both primes, both exponents and the coefficient included; a key
// given by modulus and private exponent alone is incomplete.
const required_rule kPrivRequired[] = {
    {CKA_MODULUS, C}, {CKA_PUBLIC_EXPONENT, C}, {CKA_PRIVATE_EXPONENT, C}, {CKA_PRIME_1, C},
    {CKA_PRIME_2, C}, {CKA_EXPONENT_1, C},      {CKA_EXPONENT_2, C},       {CKA_COEFFICIENT, C}};
// The primes, their exponents and the coefficient get no empty default.
const default_rule kPrivDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_RSA), Empty(CKA_MODULUS),
                                      Empty(CKA_PUBLIC_EXPONENT), Empty(CKA_PRIVATE_EXPONENT)};
const rule_layer kPriv = {kPrivAttrs, kPrivRequired, kPrivDefaults,  nullptr,
                          nullptr,    nullptr,       &priv_key_layer};

// The private parts, without the modulus and the public exponent.
const CK_ATTRIBUTE_TYPE kSensitive[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                        CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
}  // namespace

extern const rule_set rsa_publ_rules = {CKO_PUBLIC_KEY, CKK_RSA, false, &kPubl, {}};
extern const rule_set rsa_priv_rules = {CKO_PRIVATE_KEY, CKK_RSA, false, &kPriv, kSensitive};
