// Elliptic-curve public and private keys; the parameters and the point are
// encodings and keep their bytes.
#include "object/rules/RuleSet.h"

namespace
{
const CK_ULONG C = MODE_CREATE, K = MODE_KEYGEN;

// Given rather than Trimmed, because removing a leading zero byte would damage an encoding.
const attr_rule kPublAttrs[] = {Given(CKA_EC_POINT, C), Given(CKA_EC_PARAMS, C | K)};
// Generation needs the parameters alone; the point is required, and accepted, only at creation.
const required_rule kPublRequired[] = {{CKA_EC_PARAMS, C | K}, {CKA_EC_POINT, C}};
const default_rule kPublDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_EC), Empty(CKA_EC_PARAMS),
                                      Empty(CKA_EC_POINT)};
const rule_layer kPubl = {kPublAttrs, kPublRequired, kPublDefaults,  nullptr,
                          nullptr,    nullptr,       &publ_key_layer};

// The private value is a plain integer, so unlike the parameters it loses its leading zero bytes.
const attr_rule kPrivAttrs[] = {Given(CKA_EC_PARAMS, C), Trimmed(CKA_VALUE, C)};
const required_rule kPrivRequired[] = {{CKA_EC_PARAMS, C}, {CKA_VALUE, C}};
const default_rule kPrivDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_EC), Empty(CKA_EC_PARAMS),
                                      Empty(CKA_VALUE)};
const rule_layer kPriv = {kPrivAttrs, kPrivRequired, kPrivDefaults,  nullptr,
                          nullptr,    nullptr,       &priv_key_layer};
}  // namespace

extern const rule_set ecdsa_publ_rules = {CKO_PUBLIC_KEY, CKK_EC, false, &kPubl, {}};
// Only CKA_VALUE is withheld for a sensitive key; the curve parameters stay readable.
extern const rule_set ecdsa_priv_rules = {CKO_PRIVATE_KEY, CKK_EC, false, &kPriv, sensitive_value};
