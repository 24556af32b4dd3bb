// The attribute rules of object classes and key types as tables. A rule set
// is a chain of layers: the key type's, its class's, the one of all keys;
// each layer names the attributes it handles (in which modes, with which
// lengths and values), its defaults and its required attributes, and passes
// every other attribute on to the next layer. The common rules of every
// object (object/RuleDispatch.cpp) end each chain and refuse what no layer
// named with CKR_TEMPLATE_INCONSISTENT.
#ifndef TQ_P11_RULE_SET_H
#define TQ_P11_RULE_SET_H

#include <cstddef>

#include "object/AttrTemplate.h"

// The modes of the rules: which operation builds or changes the object.
enum : CK_ULONG
{
    MODE_COPY = 1,
    MODE_CREATE = 2,
    MODE_KEYGEN = 4,
    MODE_MODIFY = 8,
    MODE_DERIVE = 16,
    MODE_UNWRAP = 32,
    MODES_ALL = 63,
    MODES_NONE = 0
};

template <typename T>
struct rule_span
{
    const T* p;
    size_t n;
    constexpr rule_span() : p(nullptr), n(0) {}
    template <size_t N>
    constexpr rule_span(const T (&a)[N]) : p(a), n(N)
    {
    }
};

const CK_ULONG LEN_ANY = ~0UL;

// An attribute a layer handles: the modes in which it may be given (else
// CKR_ATTRIBUTE_READ_ONLY); the value's length before trimming (min to max,
// a multiple of step when step is not 0) and, for integer attributes, the
// value (likewise, checked when max_val is not 0), else
// CKR_ATTRIBUTE_VALUE_INVALID; trim: leading zero bytes removed once the
// value passed. A refusal code other than 0 answers every refusal.
struct attr_rule
{
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG modes;
    CK_ULONG min_len, max_len, len_step;
    CK_ULONG min_val, max_val, val_step;
    bool trim;
    CK_RV refusal;
};

constexpr attr_rule Given(CK_ATTRIBUTE_TYPE type, CK_ULONG modes)
{
    return {type, modes, 0, LEN_ANY, 0, 0, 0, 0, false, 0};
}
constexpr attr_rule Trimmed(CK_ATTRIBUTE_TYPE type, CK_ULONG modes, CK_ULONG min_len = 0,
                            CK_ULONG max_len = LEN_ANY, CK_ULONG step = 0)
{
    return {type, modes, min_len, max_len, step, 0, 0, 0, true, 0};
}
constexpr attr_rule Sized(CK_ATTRIBUTE_TYPE type, CK_ULONG modes, CK_ULONG min_len,
                          CK_ULONG max_len, CK_ULONG step = 0)
{
    return {type, modes, min_len, max_len, step, 0, 0, 0, false, 0};
}
constexpr attr_rule Valued(CK_ATTRIBUTE_TYPE type, CK_ULONG modes, CK_ULONG min_val,
                           CK_ULONG max_val, CK_ULONG step = 0, CK_RV refusal = 0)
{
    return {type, modes, 0, LEN_ANY, 0, min_val, max_val, step, false, refusal};
}
constexpr attr_rule Refused(CK_ATTRIBUTE_TYPE type, CK_RV refusal)
{
    return {type, MODES_NONE, 0, LEN_ANY, 0, 0, 0, 0, false, refusal};
}

// A required attribute: the template must hold it in these modes, else
// CKR_TEMPLATE_INCOMPLETE.
struct required_rule
{
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG modes;
};

// A default entry: empty, a CK_BBOOL or a CK_ULONG. Every key-type layer
// gives CKA_KEY_TYPE its type, so that a key built from a template without it
// (key generation's) still has one.
struct default_rule
{
    enum Kind
    {
        EMPTY,
        BOOL,
        ULONG
    };
    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    CK_ULONG value;
};

constexpr default_rule Empty(CK_ATTRIBUTE_TYPE t)
{
    return {t, default_rule::EMPTY, 0};
}
constexpr default_rule Bool(CK_ATTRIBUTE_TYPE t, CK_BBOOL v)
{
    return {t, default_rule::BOOL, v};
}
constexpr default_rule Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v)
{
    return {t, default_rule::ULONG, v};
}

struct rule_layer
{
    rule_span<attr_rule> attrs;
    rule_span<required_rule> required;
    rule_span<default_rule> defaults;
    // What a table cannot say, each may be null: defaults computed from the
    // caller's template; a required check; a validation that runs before
    // the table and sets *handled when it decided.
    CK_RV (*defaults_hook)(attr_template* defaults, const attr_template* caller, CK_ULONG mode);
    CK_RV (*required_hook)(const attr_template* tmpl, CK_ULONG mode);
    CK_RV (*validate_hook)(attr_template* tmpl, attr_entry* e, CK_ULONG mode, bool* handled);
    const rule_layer* next;
};

// The rules of one class and subclass, and the attributes a sensitive or
// unextractable object of it never reveals.
struct rule_set
{
    CK_OBJECT_CLASS cls;
    CK_ULONG subclass;
    bool any_subclass;
    const rule_layer* layer;
    rule_span<CK_ATTRIBUTE_TYPE> sensitive;
};

// The class layers that the key-type layers chain to, and the layer of all
// keys that they chain to.
extern const rule_layer publ_key_layer, priv_key_layer, secret_key_layer, key_common_layer;

// CKA_SENSITIVE and CKA_EXTRACTABLE of private and secret keys: any value in
// free_modes; outside them CKA_SENSITIVE only TRUE and CKA_EXTRACTABLE only
// FALSE (else CKR_ATTRIBUTE_READ_ONLY). CKA_EXTRACTABLE FALSE puts
// CKA_NEVER_EXTRACTABLE FALSE into the template. Sets *handled for those two.
CK_RV key_sensitivity_rule(attr_template* tmpl, attr_entry* e, CK_ULONG mode, CK_ULONG free_modes,
                           bool* handled);

// The sensitive attribute of secret keys and of most private keys.
extern const CK_ATTRIBUTE_TYPE sensitive_value[1];

#endif
