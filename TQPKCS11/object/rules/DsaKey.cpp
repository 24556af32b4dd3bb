// DSA public and private keys: a prime of 64 to 128 bytes in steps of 8 and
// a 20-byte subprime.
#include "object/rules/RuleSet.h"

namespace
{
const CK_ULONG C = MODE_CREATE, K = MODE_KEYGEN;

// The prime's length is checked before trimming, in steps of 8: 64, 72 and 128 bytes pass, while
// 68 fails, as does 129 with a leading zero byte. Equal bounds pin the subprime to 20 bytes.
const attr_rule kPublAttrs[] = {Trimmed(CKA_VALUE, C), Trimmed(CKA_PRIME, C | K, 64, 128, 8),
                                Trimmed(CKA_SUBPRIME, C | K, 20, 20), Trimmed(CKA_BASE, C | K)};
const required_rule kPublRequired[] = {
    {CKA_PRIME, C | K}, {CKA_SUBPRIME, C | K}, {CKA_BASE, C | K}, {CKA_VALUE, C}};
// Both layers share these defaults, since a public and a private key have the same attributes
// here.
const default_rule kDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_DSA), Empty(CKA_PRIME),
                                  Empty(CKA_SUBPRIME), Empty(CKA_BASE), Empty(CKA_VALUE)};
const rule_layer kPubl = {kPublAttrs, kPublRequired, kDefaults,      nullptr,
                          nullptr,    nullptr,       &publ_key_layer};

// The same lengths as in the public key, but at creation only: a private template for generation
// may not name them.
const attr_rule kPrivAttrs[] = {Trimmed(CKA_VALUE, C), Trimmed(CKA_PRIME, C, 64, 128, 8),
                                Trimmed(CKA_SUBPRIME, C, 20, 20), Trimmed(CKA_BASE, C)};
const required_rule kPrivRequired[] = {
    {CKA_PRIME, C}, {CKA_SUBPRIME, C}, {CKA_BASE, C}, {CKA_VALUE, C}};
const rule_layer kPriv = {kPrivAttrs, kPrivRequired, kDefaults,      nullptr,
                          nullptr,    nullptr,       &priv_key_layer};
}  // namespace

extern const rule_set dsa_publ_rules = {CKO_PUBLIC_KEY, CKK_DSA, false, &kPubl, {}};
extern const rule_set dsa_priv_rules = {CKO_PRIVATE_KEY, CKK_DSA, false, &kPriv, sensitive_value};
