// Data objects: an application name and a value, both free in every mode.
#include "object/rules/RuleSet.h"

namespace
{
const attr_rule kAttrs[] = {Given(CKA_APPLICATION, MODES_ALL), Given(CKA_VALUE, MODES_ALL)};
const default_rule kDefaults[] = {Ulong(CKA_CLASS, CKO_DATA), Empty(CKA_APPLICATION),
                                  Empty(CKA_VALUE)};
const rule_layer kLayer = {kAttrs, {}, kDefaults, nullptr, nullptr, nullptr, nullptr};
}  // namespace

extern const rule_set data_object_rules = {CKO_DATA, 0, true, &kLayer, {}};
