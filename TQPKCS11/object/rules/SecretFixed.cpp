// Secret keys of one fixed length, given at creation only: single, double
// and triple DES (8, 16, 24 bytes; a length attribute is refused in every
// mode), IDEA (16), SKIPJACK (20), BATON and JUNIPER (40).
#include "object/rules/RuleSet.h"

namespace
{
// Only creation has a mask here, since no key of these types takes its value from the caller in
// another mode.
const CK_ULONG C = MODE_CREATE;

// Shared by every layer of the macro below.
const required_rule kRequired[] = {{CKA_VALUE, C}};

// Builds the three tables of one key type by pasting suffixes to the name: kDes gives kDesAttrs,
// kDesDefaults and kDesLayer. The attribute rules come last as variadic arguments, so a type may
// have one row or several.
#define FIXED_SECRET(name, keytype, ...)                                                    \
    const attr_rule name##Attrs[] = {__VA_ARGS__};                                          \
    const default_rule name##Defaults[] = {Ulong(CKA_KEY_TYPE, keytype), Empty(CKA_VALUE)}; \
    const rule_layer name##Layer = {name##Attrs, kRequired, name##Defaults,   nullptr,      \
                                    nullptr,     nullptr,   &secret_key_layer};

// Equal bounds demand the exact length, and Sized never trims, because a leading zero byte belongs
// to the key. Refused replaces the usual read-only answer with CKR_TEMPLATE_INCONSISTENT.
FIXED_SECRET(kDes, CKK_DES, Sized(CKA_VALUE, C, 8, 8),
             Refused(CKA_VALUE_LEN, CKR_TEMPLATE_INCONSISTENT))
FIXED_SECRET(kDes2, CKK_DES2, Sized(CKA_VALUE, C, 16, 16),
             Refused(CKA_VALUE_LEN, CKR_TEMPLATE_INCONSISTENT))
FIXED_SECRET(kDes3, CKK_DES3, Sized(CKA_VALUE, C, 24, 24),
             Refused(CKA_VALUE_LEN, CKR_TEMPLATE_INCONSISTENT))
FIXED_SECRET(kIdea, CKK_IDEA, Sized(CKA_VALUE, C, 16, 16))
FIXED_SECRET(kSkipjack, CKK_SKIPJACK, Sized(CKA_VALUE, C, 20, 20))
FIXED_SECRET(kBaton, CKK_BATON, Sized(CKA_VALUE, C, 40, 40))
FIXED_SECRET(kJuniper, CKK_JUNIPER, Sized(CKA_VALUE, C, 40, 40))
}  // namespace

// The name ending in Layer comes from the macro; renaming its first argument breaks this
// reference.
extern const rule_set des_rules = {CKO_SECRET_KEY, CKK_DES, false, &kDesLayer, sensitive_value};
extern const rule_set des2_rules = {CKO_SECRET_KEY, CKK_DES2, false, &kDes2Layer, sensitive_value};
extern const rule_set des3_rules = {CKO_SECRET_KEY, CKK_DES3, false, &kDes3Layer, sensitive_value};
extern const rule_set idea_rules = {CKO_SECRET_KEY, CKK_IDEA, false, &kIdeaLayer, sensitive_value};
extern const rule_set skipjack_rules = {CKO_SECRET_KEY, CKK_SKIPJACK, false, &kSkipjackLayer,
                                        sensitive_value};
extern const rule_set baton_rules = {CKO_SECRET_KEY, CKK_BATON, false, &kBatonLayer,
                                     sensitive_value};
extern const rule_set juniper_rules = {CKO_SECRET_KEY, CKK_JUNIPER, false, &kJuniperLayer,
                                       sensitive_value};
