// Certificates: X.509 ones with their subject and value fixed at creation,
// and vendor-typed ones that hold nothing beyond their type.
#include "object/rules/RuleSet.h"

namespace
{
// The certificate type is given at creation only, as 0 (X.509) or a vendor
// type; the other standard types are refused.
CK_RV certificateType(attr_template*, attr_entry* e, CK_ULONG mode, bool* handled)
{
    if (e->type != CKA_CERTIFICATE_TYPE)
        return CKR_OK;
    *handled = true;
    if ((mode & MODE_CREATE) == 0)
        return CKR_ATTRIBUTE_READ_ONLY;
    CK_ULONG v = 0;
    if (!entry_get_ulong(e, &v) || (v != CKC_X_509 && v < CKC_VENDOR_DEFINED))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

const attr_rule kX509Attrs[] = {Given(CKA_SUBJECT, MODE_CREATE), Given(CKA_VALUE, MODE_CREATE),
                                Given(CKA_ID, MODES_ALL), Given(CKA_ISSUER, MODES_ALL),
                                Given(CKA_SERIAL_NUMBER, MODES_ALL)};
const required_rule kX509Required[] = {
    {CKA_SUBJECT, MODES_ALL}, {CKA_VALUE, MODES_ALL}, {CKA_CERTIFICATE_TYPE, MODE_CREATE}};
const default_rule kX509Defaults[] = {Empty(CKA_ID), Empty(CKA_ISSUER), Empty(CKA_SERIAL_NUMBER)};
const rule_layer kX509 = {kX509Attrs, kX509Required,   kX509Defaults, nullptr,
                          nullptr,    certificateType, nullptr};

const required_rule kVendorRequired[] = {{CKA_CERTIFICATE_TYPE, MODE_CREATE}};
const rule_layer kVendor = {{}, kVendorRequired, {}, nullptr, nullptr, certificateType, nullptr};
}  // namespace

extern const rule_set cert_x509_rules = {CKO_CERTIFICATE, CKC_X_509, false, &kX509, {}};
extern const rule_set cert_vendor_rules = {CKO_CERTIFICATE, 0, true, &kVendor, {}};
