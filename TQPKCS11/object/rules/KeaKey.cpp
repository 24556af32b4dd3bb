// KEA public and private keys.
#include "object/rules/RuleSet.h"

namespace
{
const CK_ULONG C = MODE_CREATE, K = MODE_KEYGEN;

// No length bounds are set for these numbers, so any length passes before the leading zero bytes
// are removed.
const attr_rule kPublAttrs[] = {Trimmed(CKA_PRIME, C | K), Trimmed(CKA_SUBPRIME, C | K),
                                Trimmed(CKA_BASE, C | K), Trimmed(CKA_VALUE, C)};
const required_rule kPublRequired[] = {
    {CKA_PRIME, C | K}, {CKA_SUBPRIME, C | K}, {CKA_BASE, C | K}, {CKA_VALUE, C}};
// Used by the public and the private layer alike, as both hold the same five attributes.
const default_rule kDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_KEA), Empty(CKA_PRIME),
                                  Empty(CKA_SUBPRIME), Empty(CKA_BASE), Empty(CKA_VALUE)};
const rule_layer kPubl = {kPublAttrs, kPublRequired, kDefaults,      nullptr,
                          nullptr,    nullptr,       &publ_key_layer};

// All four come from the caller at creation only; in any other mode the table answers
// CKR_ATTRIBUTE_READ_ONLY.
const attr_rule kPrivAttrs[] = {Trimmed(CKA_PRIME, C), Trimmed(CKA_SUBPRIME, C),
                                Trimmed(CKA_BASE, C), Trimmed(CKA_VALUE, C)};
const required_rule kPrivRequired[] = {
    {CKA_PRIME, C}, {CKA_SUBPRIME, C}, {CKA_BASE, C}, {CKA_VALUE, C}};
const rule_layer kPriv = {kPrivAttrs, kPrivRequired, kDefaults,      nullptr,
                          nullptr,    nullptr,       &priv_key_layer};
}  // namespace

extern const rule_set kea_publ_rules = {CKO_PUBLIC_KEY, CKK_KEA, false, &kPubl, {}};
// A sensitive key hides CKA_VALUE alone, so prime, subprime and base can still be read.
extern const rule_set kea_priv_rules = {CKO_PRIVATE_KEY, CKK_KEA, false, &kPriv, sensitive_value};
