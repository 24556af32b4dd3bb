// The class rules of secret keys.
#include "object/rules/RuleSet.h"

namespace
{
// The free modes are 2 | 4 | 16 = 22, one more than for private keys: a derived secret key may
// still choose both flags. Copying (1), modifying (8) and unwrapping (32) share no bit with 22, so
// there the flags can only tighten.
CK_RV sensitivity(attr_template* t, attr_entry* e, CK_ULONG mode, bool* handled)
{
    return key_sensitivity_rule(t, e, mode, MODE_CREATE | MODE_KEYGEN | MODE_DERIVE, handled);
}

// The two history flags are refused in every mode, so a caller cannot claim them.
const attr_rule kAttrs[] = {Given(CKA_ENCRYPT, MODES_ALL),
                            Given(CKA_DECRYPT, MODES_ALL),
                            Given(CKA_WRAP, MODES_ALL),
                            Given(CKA_UNWRAP, MODES_ALL),
                            Given(CKA_SIGN, MODES_ALL),
                            Given(CKA_VERIFY, MODES_ALL),
                            Given(CKA_NEVER_EXTRACTABLE, MODES_NONE),
                            Given(CKA_ALWAYS_SENSITIVE, MODES_NONE)};
// CKA_KEY_TYPE is left to the key-type layers that chain to this one.
const default_rule kDefaults[] = {Ulong(CKA_CLASS, CKO_SECRET_KEY),
                                  Bool(CKA_SENSITIVE, CK_FALSE),
                                  Bool(CKA_ENCRYPT, CK_TRUE),
                                  Bool(CKA_DECRYPT, CK_TRUE),
                                  Bool(CKA_SIGN, CK_TRUE),
                                  Bool(CKA_VERIFY, CK_TRUE),
                                  Bool(CKA_WRAP, CK_TRUE),
                                  Bool(CKA_UNWRAP, CK_TRUE),
                                  Bool(CKA_EXTRACTABLE, CK_TRUE),
                                  Bool(CKA_NEVER_EXTRACTABLE, CK_FALSE),
                                  Bool(CKA_ALWAYS_SENSITIVE, CK_FALSE)};
}  // namespace

// The hook is the sixth entry, validate_hook, and so runs before kAttrs.
extern const rule_layer secret_key_layer = {kAttrs,  {},          kDefaults,        nullptr,
                                            nullptr, sensitivity, &key_common_layer};
