// Hardware features: a clock whose value may change, and a monotonic
// counter whose attributes are the token's own (so it cannot be created).
#include "object/rules/RuleSet.h"

namespace
{
// The clock's value may be given in every mode, modification included, while the feature type is
// fixed once the object is created.
const attr_rule kClockAttrs[] = {Given(CKA_VALUE, MODES_ALL),
                                 Given(CKA_HW_FEATURE_TYPE, MODE_CREATE)};
const required_rule kClockRequired[] = {{CKA_VALUE, MODE_CREATE},
                                        {CKA_HW_FEATURE_TYPE, MODE_CREATE}};
// The feature type has no default, so creation fails with CKR_TEMPLATE_INCOMPLETE when the
// template leaves it out.
const default_rule kClockDefaults[] = {Empty(CKA_VALUE)};
// There is no class layer for hardware features: the chain ends here and other attributes go
// straight to the common rules.
const rule_layer kClock = {kClockAttrs, kClockRequired, kClockDefaults, nullptr,
                           nullptr,     nullptr,        nullptr};

// Together with the required list this closes creation: naming the value is refused as read-only,
// leaving it out makes the template incomplete.
const attr_rule kCounterAttrs[] = {Given(CKA_VALUE, MODES_NONE), Given(CKA_HAS_RESET, MODES_NONE),
                                   Given(CKA_RESET_ON_INIT, MODES_NONE),
                                   Given(CKA_HW_FEATURE_TYPE, MODE_CREATE)};
const required_rule kCounterRequired[] = {{CKA_VALUE, MODE_CREATE},
                                          {CKA_HAS_RESET, MODE_CREATE},
                                          {CKA_RESET_ON_INIT, MODE_CREATE},
                                          {CKA_HW_FEATURE_TYPE, MODE_CREATE}};
const default_rule kCounterDefaults[] = {Empty(CKA_VALUE), Bool(CKA_HAS_RESET, CK_FALSE),
                                         Bool(CKA_RESET_ON_INIT, CK_FALSE)};
const rule_layer kCounter = {kCounterAttrs, kCounterRequired, kCounterDefaults, nullptr,
                             nullptr,       nullptr,          nullptr};
}  // namespace

extern const rule_set clock_rules = {CKO_HW_FEATURE, CKH_CLOCK, false, &kClock, {}};
extern const rule_set counter_rules = {CKO_HW_FEATURE, CKH_MONOTONIC_COUNTER, false, &kCounter, {}};
