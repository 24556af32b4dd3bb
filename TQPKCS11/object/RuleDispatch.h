// The rule dispatcher: the rule set of a class and subclass from one table,
// and the operations that apply it to templates in a mode (object/rules/).
#ifndef TQ_P11_RULE_DISPATCH_H
#define TQ_P11_RULE_DISPATCH_H

#include "object/rules/RuleSet.h"

// The rule set of the class and subclass, or null (domain parameters,
// CKK_X9_42_DH, CKK_CDMF, vendor types, ...).
const rule_set* rule_set_find(CK_ULONG cls, CK_ULONG subclass);

// CKA_TOKEN FALSE, CKA_PRIVATE FALSE, CKA_MODIFIABLE TRUE, an empty CKA_LABEL.
CK_RV template_set_default_common_attributes(attr_template* tmpl);

// The common defaults, then those of the rule set (which may read the
// caller's template); a rule set's default replaces a common one.
CK_RV template_add_default_attributes(attr_template* defaults, const attr_template* caller,
                                      CK_ULONG cls, CK_ULONG subclass, CK_ULONG mode);

CK_RV template_check_required_attributes(const attr_template* tmpl, CK_ULONG cls, CK_ULONG subclass,
                                         CK_ULONG mode);
CK_RV template_check_required_base_attributes(const attr_template* tmpl, CK_ULONG mode);

CK_RV template_validate_attribute(attr_template* tmpl, attr_entry* e, CK_ULONG cls,
                                  CK_ULONG subclass, CK_ULONG mode);
CK_RV template_validate_base_attribute(attr_template* tmpl, attr_entry* e, CK_ULONG mode);

// Validates every entry of the template in list order and stops at the
// first refusal. The rules may insert entries into the template (CKA_EXTRACTABLE
// FALSE brings CKA_NEVER_EXTRACTABLE FALSE): the walk is over the entries
// the template held when it started, none of which an insertion can free.
CK_RV template_validate_attributes(attr_template* tmpl, CK_ULONG cls, CK_ULONG subclass,
                                   CK_ULONG mode);

// TRUE when the attribute may be revealed: always for objects other than
// private and secret keys; for keys never without CKA_SENSITIVE and
// CKA_EXTRACTABLE, always when CKA_SENSITIVE is FALSE and CKA_EXTRACTABLE
// is TRUE, else for every attribute but the key type's sensitive ones.
CK_BBOOL template_check_exportability(const attr_template* tmpl, CK_ATTRIBUTE_TYPE type);

#endif
