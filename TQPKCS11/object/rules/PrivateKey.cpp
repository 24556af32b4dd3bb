// The class rules of private keys.
#include "object/rules/RuleSet.h"

namespace
{
// Frees both flags at creation and generation only (2 | 4 = 6). Unwrapping is 32, and 32 & 6 is 0,
// so an unwrap template asking for CKA_EXTRACTABLE TRUE is refused.
CK_RV sensitivity(attr_template* t, attr_entry* e, CK_ULONG mode, bool* handled)
{
    return key_sensitivity_rule(t, e, mode, MODE_CREATE | MODE_KEYGEN, handled);
}

// CKA_SENSITIVE and CKA_EXTRACTABLE have no row because the hook settles them before this table is
// read.
const attr_rule kAttrs[] = {
    Given(CKA_SUBJECT, MODES_ALL),          Given(CKA_DECRYPT, MODES_ALL),
    Given(CKA_UNWRAP, MODES_ALL),           Given(CKA_SIGN, MODES_ALL),
    Given(CKA_SIGN_RECOVER, MODES_ALL),     Given(CKA_NEVER_EXTRACTABLE, MODES_NONE),
    Given(CKA_ALWAYS_SENSITIVE, MODES_NONE)};
// A template silent on protection yields a key that is extractable and not sensitive.
const default_rule kDefaults[] = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                  Empty(CKA_SUBJECT),
                                  Bool(CKA_SENSITIVE, CK_FALSE),
                                  Bool(CKA_DECRYPT, CK_TRUE),
                                  Bool(CKA_SIGN, CK_TRUE),
                                  Bool(CKA_SIGN_RECOVER, CK_TRUE),
                                  Bool(CKA_UNWRAP, CK_TRUE),
                                  Bool(CKA_EXTRACTABLE, CK_TRUE),
                                  Bool(CKA_NEVER_EXTRACTABLE, CK_FALSE),
                                  Bool(CKA_ALWAYS_SENSITIVE, CK_FALSE)};
}  // namespace

// The empty braces mean that this class requires no attribute of its own.
extern const rule_layer priv_key_layer = {kAttrs,  {},          kDefaults,        nullptr,
                                          nullptr, sensitivity, &key_common_layer};
