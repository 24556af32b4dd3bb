/*
 * Looks up the rule set of a class and subclass and applies its chain of layers to templates:
 * filling in defaults, checking required attributes, validating entries and deciding what may be
 * revealed. The chain runs from the specific key type down to what its class shares. Validation
 * walks it in that direction and lets the first layer that knows an attribute decide, while
 * defaults are written in the opposite direction, so in both cases the specific layer wins.
 * Attributes that no layer claims fall through to the base rules. The rule tables are constant,
 * and the state that changes is in the templates passed in.
 */
#include "object/RuleDispatch.h"

#include <cstring>

// The rule sets of object/rules/, one table for defaults, required
// attributes, validation and the sensitive attributes.
extern const rule_set data_object_rules, cert_x509_rules, cert_vendor_rules, clock_rules,
    counter_rules;
extern const rule_set rsa_publ_rules, rsa_priv_rules, dsa_publ_rules, dsa_priv_rules, dh_publ_rules,
    dh_priv_rules, ecdsa_publ_rules, ecdsa_priv_rules, kea_publ_rules, kea_priv_rules,
    sm2_publ_rules, sm2_priv_rules;
extern const rule_set generic_secret_rules, rc2_rules, rc4_rules, rc5_rules, cast_rules,
    cast3_rules, cast5_rules, des_rules, des2_rules, des3_rules, idea_rules, skipjack_rules,
    baton_rules, juniper_rules, aes_rules, ssf33_rules;

namespace
{
// Exact subclasses before the vendor certificate row, which takes any other.
const rule_set* const kRuleSets[] = {
    &data_object_rules, &cert_x509_rules,  &cert_vendor_rules,    &clock_rules,    &counter_rules,
    &rsa_publ_rules,    &rsa_priv_rules,   &dsa_publ_rules,       &dsa_priv_rules, &dh_publ_rules,
    &dh_priv_rules,     &ecdsa_publ_rules, &ecdsa_priv_rules,     &kea_publ_rules, &kea_priv_rules,
    &sm2_publ_rules,    &sm2_priv_rules,   &generic_secret_rules, &rc2_rules,      &rc4_rules,
    &rc5_rules,         &cast_rules,       &cast3_rules,          &cast5_rules,    &des_rules,
    &des2_rules,        &des3_rules,       &idea_rules,           &skipjack_rules, &baton_rules,
    &juniper_rules,     &aes_rules,        &ssf33_rules,
};

// The last resort of validation, reached when no layer has claimed the attribute. CKA_LABEL may
// change in every mode, whereas CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE are refused in
// MODE_MODIFY.
const attr_rule kBaseRules[] = {
    Given(CKA_CLASS, MODE_CREATE | MODE_KEYGEN | MODE_DERIVE | MODE_UNWRAP),
    Given(CKA_TOKEN, MODES_ALL & ~MODE_MODIFY),
    Given(CKA_PRIVATE, MODES_ALL & ~MODE_MODIFY),
    Given(CKA_MODIFIABLE, MODES_ALL & ~MODE_MODIFY),
    Given(CKA_LABEL, MODES_ALL),
};

// The first row of a type wins, so a second row for the same type in one table would have no
// effect.
const attr_rule* findRule(rule_span<attr_rule> rules, CK_ATTRIBUTE_TYPE type)
{
    for (size_t i = 0; i < rules.n; ++i)
        if (rules.p[i].type == type)
            return &rules.p[i];
    return nullptr;
}

CK_RV applyRule(const attr_rule& r, attr_entry* e, CK_ULONG mode)
{
    // A rule's own refusal code replaces the default codes for a wrong mode as well as for a bad
    // length or value.
    CK_RV valueRefusal = r.refusal != 0 ? r.refusal : CKR_ATTRIBUTE_VALUE_INVALID;
    if ((mode & r.modes) == 0)
        return r.refusal != 0 ? r.refusal : CKR_ATTRIBUTE_READ_ONLY;
    CK_ULONG len = e->ulValueLen;
    // With limits 16 to 32 and step 8, a length of 24 passes and 20 fails because 20 % 8 is 4. A
    // step of 0 means no step, and testing it first avoids a division by zero.
    if (len < r.min_len || len > r.max_len || (r.len_step != 0 && len % r.len_step != 0))
        return valueRefusal;
    // A max_val of 0 switches the value check off, so a rule cannot use it to demand that a value
    // be exactly 0.
    if (r.max_val != 0)
    {
        CK_ULONG v = 0;
        if (!entry_get_ulong(e, &v) || v < r.min_val || v > r.max_val ||
            (r.val_step != 0 && v % r.val_step != 0))
            return valueRefusal;
    }
    // Trimming changes the entry in place and comes last, so a refused entry keeps its value and
    // the length limits apply to the untrimmed one.
    if (r.trim)
        p11_attribute_trim(e);
    return CKR_OK;
}

CK_RV addDefaults(attr_template* d, rule_span<default_rule> defaults)
{
    for (size_t i = 0; i < defaults.n; ++i)
    {
        const default_rule& r = defaults.p[i];
        CK_RV rv = CKR_OK;
        switch (r.kind)
        {
            case default_rule::EMPTY:
                rv = template_set_value(d, r.type, nullptr, 0);
                break;
            case default_rule::BOOL:
                rv = template_set_bool(d, r.type, static_cast<CK_BBOOL>(r.value));
                break;
            case default_rule::ULONG:
                rv = template_set_ulong(d, r.type, r.value);
                break;
        }
        // Defaults set before the failure stay in d; object_create_skel discards the whole
        // template in that case.
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Defaults from the deepest layer up, so that the key type's replace its
// class's, which replace those of all keys.
CK_RV layerDefaults(const rule_layer* l, attr_template* d, const attr_template* caller,
                    CK_ULONG mode)
{
    if (l == nullptr)
        return CKR_OK;
    // Recursing before adding this layer's own defaults is what gives the deepest layer the first
    // write and the key type the last.
    CK_RV rv = layerDefaults(l->next, d, caller, mode);
    if (rv == CKR_OK)
        rv = addDefaults(d, l->defaults);
    // The hook follows its layer's table, so it can build on those defaults or replace them, and
    // layers nearer the key type can still override it.
    if (rv == CKR_OK && l->defaults_hook != nullptr)
        rv = l->defaults_hook(d, caller, mode);
    return rv;
}
}  // namespace

// Takes the first matching row. A certificate of type 0 finds the X.509 rules; one of type 1 falls
// to the vendor row, whose validation hook then refuses the type.
const rule_set* rule_set_find(CK_ULONG cls, CK_ULONG subclass)
{
    for (const rule_set* s : kRuleSets)
        if (s->cls == cls && (s->any_subclass || s->subclass == subclass))
            return s;
    return nullptr;
}

CK_RV template_set_default_common_attributes(attr_template* t)
{
    static const default_rule common[] = {Bool(CKA_TOKEN, CK_FALSE), Bool(CKA_PRIVATE, CK_FALSE),
                                          Bool(CKA_MODIFIABLE, CK_TRUE), Empty(CKA_LABEL)};
    if (t == nullptr)
        return CKR_FUNCTION_FAILED;
    return addDefaults(t, common);
}

CK_RV template_add_default_attributes(attr_template* d, const attr_template* caller, CK_ULONG cls,
                                      CK_ULONG subclass, CK_ULONG mode)
{
    // The lookup precedes the first write, so a class without rules leaves d untouched.
    const rule_set* s = rule_set_find(cls, subclass);
    if (s == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = template_set_default_common_attributes(d);
    return rv != CKR_OK ? rv : layerDefaults(s->layer, d, caller, mode);
}

CK_RV template_check_required_base_attributes(const attr_template* t, CK_ULONG mode)
{
    if ((mode & MODE_CREATE) != 0 && !template_attribute_find(t, CKA_CLASS, nullptr))
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

CK_RV template_check_required_attributes(const attr_template* t, CK_ULONG cls, CK_ULONG subclass,
                                         CK_ULONG mode)
{
    const rule_set* s = rule_set_find(cls, subclass);
    if (s == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Requirements add up over the layers: a key type can demand more than its class but cannot
    // waive what a deeper layer requires.
    for (const rule_layer* l = s->layer; l != nullptr; l = l->next)
    {
        for (size_t i = 0; i < l->required.n; ++i)
            if ((mode & l->required.p[i].modes) != 0 &&
                !template_attribute_find(t, l->required.p[i].type, nullptr))
                return CKR_TEMPLATE_INCOMPLETE;
        if (l->required_hook != nullptr)
        {
            CK_RV rv = l->required_hook(t, mode);
            if (rv != CKR_OK)
                return rv;
        }
    }
    return template_check_required_base_attributes(t, mode);
}

CK_RV template_validate_base_attribute(attr_template* t, attr_entry* e, CK_ULONG mode)
{
    if (t == nullptr || e == nullptr)
        return CKR_FUNCTION_FAILED;
    const attr_rule* r = findRule(kBaseRules, e->type);
    // An attribute unknown to the layers and to the base table ends here, as one that does not
    // belong to this class of object.
    return r != nullptr ? applyRule(*r, e, mode) : CKR_TEMPLATE_INCONSISTENT;
}

CK_RV template_validate_attribute(attr_template* t, attr_entry* e, CK_ULONG cls, CK_ULONG subclass,
                                  CK_ULONG mode)
{
    if (t == nullptr || e == nullptr)
        return CKR_FUNCTION_FAILED;
    const rule_set* s = rule_set_find(cls, subclass);
    if (s == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    for (const rule_layer* l = s->layer; l != nullptr; l = l->next)
    {
        if (l->validate_hook != nullptr)
        {
            // The hook's return code counts only when it sets handled. For CKA_ID on an X.509
            // certificate the hook returns CKR_OK without setting it, and the layer's table
            // decides instead.
            bool handled = false;
            CK_RV rv = l->validate_hook(t, e, mode, &handled);
            if (handled)
                return rv;
        }
        const attr_rule* r = findRule(l->attrs, e->type);
        if (r != nullptr)
            return applyRule(*r, e, mode);
    }
    return template_validate_base_attribute(t, e, mode);
}

CK_RV template_validate_attributes(attr_template* t, CK_ULONG cls, CK_ULONG subclass, CK_ULONG mode)
{
    if (t == nullptr)
        return CKR_FUNCTION_FAILED;
    // The caller's entries are taken off the template for the walk; what
    // the rules insert goes into the emptied template. Afterwards the
    // caller's entries go back behind the inserted ones; an inserted entry
    // of a type the caller also gave yields to the caller's.
    dl_node* walked = t->head;
    // With the head cleared, insertions made by the rules build a new list and cannot disturb the
    // one being walked.
    t->head = nullptr;
    CK_RV rv = CKR_OK;
    for (dl_node* n = walked; n != nullptr && rv == CKR_OK; n = n->next)
        rv = template_validate_attribute(t, static_cast<attr_entry*>(n->data), cls, subclass, mode);
    // This runs after a refusal too, so the caller's entries are back in the template, which can
    // then be freed as a whole. If the caller gave A and B and the rules inserted B and C, the
    // inserted B is freed and the list ends as C, A, B.
    for (dl_node* n = walked; n != nullptr; n = n->next)
    {
        attr_entry* mine = static_cast<attr_entry*>(n->data);
        attr_entry* inserted = nullptr;
        if (template_attribute_find(t, mine->type, &inserted))
        {
            t->head = dlist_remove_node(t->head, dlist_find(t->head, inserted));
            free_attribute_wiped(inserted);
        }
    }
    if (t->head == nullptr)
        t->head = walked;
    else if (walked != nullptr)
    {
        dl_node* last = t->head;
        while (last->next != nullptr)
            last = last->next;
        // The list is doubly linked, so the join needs both pointers set.
        last->next = walked;
        walked->prev = last;
    }
    return rv;
}

CK_BBOOL template_check_exportability(const attr_template* t, CK_ATTRIBUTE_TYPE type)
{
    // An empty template reveals nothing, since there is no class to judge by.
    if (t == nullptr || t->head == nullptr)
        return CK_FALSE;
    CK_ULONG cls = ~0UL, subclass = ~0UL;
    template_get_class(t, &cls, &subclass);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY)
        return CK_TRUE;
    CK_BBOOL sensitive = 0, extractable = 0;
    // A key that does not state both attributes is treated as protected in full, so even its
    // harmless attributes are withheld.
    if (!template_get_bool(t, CKA_SENSITIVE, &sensitive) ||
        !template_get_bool(t, CKA_EXTRACTABLE, &extractable))
        return CK_FALSE;
    // Both conditions are needed: a key that is not sensitive but also not extractable still goes
    // through the list of sensitive attributes below.
    if (sensitive == CK_FALSE && extractable == CK_TRUE)
        return CK_TRUE;
    const rule_set* s = rule_set_find(cls, subclass);
    if (s == nullptr)
    {
        // A key of a type without rules: none of the attributes that hold key
        // material anywhere are revealed.
        return type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) ||
                       type == CKA_SM2_D
                   ? CK_FALSE
                   : CK_TRUE;
    }
    for (size_t i = 0; i < s->sensitive.n; ++i)
        if (s->sensitive.p[i] == type)
            return CK_FALSE;
    return CK_TRUE;
}
