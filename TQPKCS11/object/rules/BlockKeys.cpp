// AES keys (16, 24 or 32 bytes, the length also given outside creation) and
// SSF33 keys (16 bytes, changeable in every mode).
#include "object/rules/RuleSet.h"

namespace
{
const CK_ULONG C = MODE_CREATE;

// Demanded in creation alone; in other modes a key may be built before its value is known, with
// the empty default in place.
const required_rule kRequired[] = {{CKA_VALUE, C}};

// A CKA_VALUE_LEN of 20 is refused with CKR_TEMPLATE_INCONSISTENT, the rule's own code, instead of
// the general value error.
const attr_rule kAesAttrs[] = {
    Sized(CKA_VALUE, C, 16, 32, 8),
    Valued(CKA_VALUE_LEN, MODE_CREATE | MODE_KEYGEN | MODE_DERIVE | MODE_UNWRAP, 16, 32, 8,
           CKR_TEMPLATE_INCONSISTENT)};
const default_rule kAesDefaults[] = {Ulong(CKA_KEY_TYPE, CKK_AES), Empty(CKA_VALUE)};
const rule_layer kAes = {kAesAttrs, kRequired, kAesDefaults,     nullptr,
                         nullptr,   nullptr,   &secret_key_layer};

const attr_rule kSsf33Attrs[] = {Sized(CKA_VALUE, MODES_ALL, 16, 16),
                                 Given(CKA_VALUE_LEN, MODES_ALL)};
const default_rule kSsf33Defaults[] = {Ulong(CKA_KEY_TYPE, CKK_SSF33), Empty(CKA_VALUE)};
const rule_layer kSsf33 = {kSsf33Attrs, kRequired, kSsf33Defaults,   nullptr,
                           nullptr,     nullptr,   &secret_key_layer};
}  // namespace

// Without extern a const object is local to its file, and the dispatcher's table could not refer
// to it.
extern const rule_set aes_rules = {CKO_SECRET_KEY, CKK_AES, false, &kAes, sensitive_value};
extern const rule_set ssf33_rules = {CKO_SECRET_KEY, CKK_SSF33, false, &kSsf33, sensitive_value};
