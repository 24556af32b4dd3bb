// The attributes of every key, and the sensitivity rule of private and
// secret keys.
#include "object/rules/RuleSet.h"

namespace
{
// The key type is missing from the copy and modify modes, so an existing key cannot change its
// type. CKA_LOCAL is refused in every mode.
const attr_rule kAttrs[] = {
    Given(CKA_ID, MODES_ALL),
    Given(CKA_DERIVE, MODES_ALL),
    Given(CKA_START_DATE, MODES_ALL),
    Given(CKA_END_DATE, MODES_ALL),
    Given(CKA_KEY_TYPE, MODE_CREATE | MODE_KEYGEN | MODE_DERIVE | MODE_UNWRAP),
    Given(CKA_LOCAL, MODES_NONE),
};
const required_rule kRequired[] = {{CKA_KEY_TYPE, MODE_CREATE}};
// CKA_KEY_TYPE has no default here because each key-type layer supplies its own.
const default_rule kDefaults[] = {Empty(CKA_ID), Empty(CKA_START_DATE), Empty(CKA_END_DATE),
                                  Bool(CKA_DERIVE, CK_FALSE), Bool(CKA_LOCAL, CK_FALSE)};
}  // namespace

extern const rule_layer key_common_layer = {kAttrs,  kRequired, kDefaults, nullptr,
                                            nullptr, nullptr,   nullptr};
extern const CK_ATTRIBUTE_TYPE sensitive_value[1] = {CKA_VALUE};

CK_RV key_sensitivity_rule(attr_template* t, attr_entry* e, CK_ULONG mode, CK_ULONG free_modes,
                           bool* handled)
{
    // Other attributes leave *handled untouched, so the layer's table still decides about them.
    if (e->type != CKA_SENSITIVE && e->type != CKA_EXTRACTABLE)
        return CKR_OK;
    *handled = true;
    // The length is checked before the value byte is read.
    if (e->ulValueLen != sizeof(CK_BBOOL))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Any nonzero byte counts as TRUE.
    bool on = *static_cast<CK_BYTE*>(e->pValue) != CK_FALSE;
    // Outside the free modes sensitivity can only be switched on.
    if (e->type == CKA_SENSITIVE)
        return on || (mode & free_modes) != 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    if (on)
        return (mode & free_modes) != 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    return template_set_bool(t, CKA_NEVER_EXTRACTABLE, CK_FALSE);
}
