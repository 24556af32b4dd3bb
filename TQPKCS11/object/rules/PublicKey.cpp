// The class rules of public keys.
#include "object/rules/RuleSet.h"

namespace
{
// The usage flags may be given in every mode, so they can still be changed on an existing key.
const attr_rule kAttrs[] = {Given(CKA_SUBJECT, MODES_ALL), Given(CKA_ENCRYPT, MODES_ALL),
                            Given(CKA_WRAP, MODES_ALL), Given(CKA_VERIFY, MODES_ALL),
                            Given(CKA_VERIFY_RECOVER, MODES_ALL)};
// A public key permits all four uses unless the template turns one off.
const default_rule kDefaults[] = {Ulong(CKA_CLASS, CKO_PUBLIC_KEY),  Empty(CKA_SUBJECT),
                                  Bool(CKA_ENCRYPT, CK_TRUE),        Bool(CKA_VERIFY, CK_TRUE),
                                  Bool(CKA_VERIFY_RECOVER, CK_TRUE), Bool(CKA_WRAP, CK_TRUE)};
}  // namespace

// No validation hook is needed, as public keys have no sensitivity flags.
extern const rule_layer publ_key_layer = {kAttrs,  {},      kDefaults,        nullptr,
                                          nullptr, nullptr, &key_common_layer};
