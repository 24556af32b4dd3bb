// Diffie-Hellman public and private keys.
#include "object/rules/RuleSet.h"

namespace
{
// These masks only shorten the tables below; a row marked C | K covers object creation and key
// generation and refuses the other modes.
const CK_ULONG C = MODE_CREATE, K = MODE_KEYGEN;

// Generation takes only the prime and the base: a public value in a generation template is refused
// with CKR_ATTRIBUTE_READ_ONLY.
const attr_rule kPublAttrs[] = {Trimmed(CKA_VALUE, C), Trimmed(CKA_PRIME, C | K),
                                Trimmed(CKA_BASE, C | K)};
const required_rule kPublRequired[] = {{CKA_PRIME, C | K}, {CKA_BASE, C | K}, {CKA_VALUE, C}};
const default_rule kPublDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_DH), Empty(CKA_PRIME),
                                      Empty(CKA_BASE), Empty(CKA_VALUE)};
const rule_layer kPubl = {kPublAttrs, kPublRequired, kPublDefaults,  nullptr,
                          nullptr,    nullptr,       &publ_key_layer};

// The bit length of the private value is the token's to set.
CK_RV valueBitsGiven(const attr_template* t, CK_ULONG mode)
{
    // The table below accepts CKA_VALUE_BITS in every mode, so this required check is what refuses
    // it at creation and unwrapping; elsewhere it passes.
    return (mode & (MODE_CREATE | MODE_UNWRAP)) != 0 &&
                   template_attribute_find(t, CKA_VALUE_BITS, nullptr)
               ? CKR_ATTRIBUTE_READ_ONLY
               : CKR_OK;
}

const attr_rule kPrivAttrs[] = {Trimmed(CKA_VALUE, C | K), Trimmed(CKA_PRIME, C | K),
                                Trimmed(CKA_BASE, C | K), Given(CKA_VALUE_BITS, MODES_ALL)};
// Generation requires nothing here, although the table accepts the prime, the base and the value
// in that mode.
const required_rule kPrivRequired[] = {{CKA_PRIME, C}, {CKA_BASE, C}, {CKA_VALUE, C}};
const default_rule kPrivDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_DH), Empty(CKA_PRIME),
                                      Empty(CKA_BASE), Empty(CKA_VALUE), Ulong(CKA_VALUE_BITS, 0)};
// The check sits in the fifth slot, required_hook.
const rule_layer kPriv = {kPrivAttrs,     kPrivRequired, kPrivDefaults,  nullptr,
                          valueBitsGiven, nullptr,       &priv_key_layer};
}  // namespace

extern const rule_set dh_publ_rules = {CKO_PUBLIC_KEY, CKK_DH, false, &kPubl, {}};
extern const rule_set dh_priv_rules = {CKO_PRIVATE_KEY, CKK_DH, false, &kPriv, sensitive_value};
