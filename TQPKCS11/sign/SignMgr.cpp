/*
 * Runs sign and verify operations on a session's context, from init through one-shot, multi-part
 * or recovery calls to cleanup. Init checks the key and mechanism and fills the context; later
 * calls test that state in ready and pass the work to the routine that routinesOf picks for the
 * mechanism's family. The calls here do not end an operation themselves: the context stays active
 * until cleanup is called. An opened card key moves between two slots of the context, held_key
 * during an operation and parked between operations, so that signing again with the same key need
 * not open it again.
 */
#include "sign/SignMgr.h"

#include <cstdlib>
#include <cstring>

#include "TQPkcs11Vendor.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgr.h"
#include "rsa/RsaSign.h"
#include "sm2/Sm2Sign.h"
#include "ssl3/Ssl3.h"

namespace
{
enum class Family
{
    None,
    RsaPkcs,
    RsaX509,
    RsaHash,
    Sm2,
    Hmac,
    Ssl3Mac
};

// Sorts a mechanism by the code that serves it. The fixed ones are matched first; the rest are put
// to the hash, HMAC and SSL3 lookups in turn, with null outputs because only the yes or no matters
// here. Both init and routinesOf depend on this answer, so a new mechanism must be known here
// before it can be used.
Family familyOf(CK_MECHANISM_TYPE m)
{
    switch (m)
    {
        case CKM_RSA_PKCS:
            return Family::RsaPkcs;
        case CKM_RSA_X_509:
            return Family::RsaX509;
        case CKM_SM2_SIGN:
        case CKM_SM2_SIGN_ALT:
            return Family::Sm2;
        default:
            break;
    }
    if (rsa_hash_mech(m, nullptr))
        return Family::RsaHash;
    if (hmac_mech_info(m, nullptr, nullptr, nullptr, nullptr))
        return Family::Hmac;
    if (ssl3_mac_info(m, nullptr, nullptr, nullptr))
        return Family::Ssl3Mac;
    return Family::None;
}

// Init's checks of the key and the parameter, the sign and the verify side.
CK_RV checkKey(const CK_MECHANISM* mech, Family fam, const p11_object* obj, bool sign)
{
    CK_BBOOL allowed = CK_FALSE;
    attr_entry* use = nullptr;
    // The attribute is looked up before it is read to tell two cases apart: a key without it is of
    // the wrong kind, while a key that has it set to false is not permitted this use.
    if (!template_attribute_find(obj->tmpl, sign ? CKA_SIGN : CKA_VERIFY, &use))
        return CKR_KEY_TYPE_INCONSISTENT;
    template_get_bool(obj->tmpl, sign ? CKA_SIGN : CKA_VERIFY, &allowed);
    if (allowed != CK_TRUE)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;

    const CK_ULONG len = mech->ulParameterLen;
    // The sign side of the hash-then-sign and SM2 mechanisms keeps any
    // parameter; the verify side and the raw RSA mechanisms take none.
    const bool anyParameter = sign && (fam == Family::RsaHash || fam == Family::Sm2);
    // A general HMAC mechanism takes the wanted MAC length as its parameter, from 1 up to the full
    // MAC; the others take no parameter. The memcpy may read pParameter because init has already
    // refused a null pointer with a nonzero length.
    if (fam == Family::Hmac)
    {
        CK_ULONG macMax = 0;
        bool general = false;
        hmac_mech_info(mech->mechanism, nullptr, &macMax, nullptr, &general);
        if (general)
        {
            CK_ULONG want = 0;
            if (len != sizeof(CK_ULONG))
                return CKR_MECHANISM_PARAM_INVALID;
            memcpy(&want, mech->pParameter, sizeof want);
            // A MAC of no bytes would verify anything.
            if (want == 0 || want > macMax)
                return CKR_MECHANISM_PARAM_INVALID;
        }
        else if (len != 0)
            return CKR_MECHANISM_PARAM_INVALID;
        CK_ULONG type = 0;
        if (!template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type) || type != CKK_GENERIC_SECRET)
            return CKR_KEY_TYPE_INCONSISTENT;
        return CKR_OK;
    }
    // The MAC length is required here and must lie between 4 and the mechanism's maximum. Unlike
    // HMAC, the key is judged by its class alone, so a secret key of whatever key type passes.
    if (fam == Family::Ssl3Mac)
    {
        CK_ULONG macMax = 0, want = 0, cls = 0;
        ssl3_mac_info(mech->mechanism, nullptr, nullptr, &macMax);
        if (len != sizeof(CK_ULONG))
            return CKR_MECHANISM_PARAM_INVALID;
        memcpy(&want, mech->pParameter, sizeof want);
        if (want < 4 || want > macMax)
            return CKR_MECHANISM_PARAM_INVALID;
        if (!template_get_ulong(obj->tmpl, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY)
            return CKR_KEY_TYPE_INCONSISTENT;
        return CKR_OK;
    }
    if (!anyParameter && len != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // From here on only the RSA families and SM2 remain, so the key type has two possible values.
    const CK_ULONG wantType = fam == Family::Sm2 ? CKK_SM2 : CKK_RSA;
    CK_ULONG type = 0, cls = 0;
    if (!template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type) || type != wantType)
        return CKR_KEY_TYPE_INCONSISTENT;
    const bool hasClass = template_get_ulong(obj->tmpl, CKA_CLASS, &cls);
    if (sign)
    {
        // The return code for a wrong or absent class depends on the family: raw RSA signing
        // reports an inconsistent key type, the other signing families and the verify side a
        // general failure. Callers see this difference, so keep it when merging the branches.
        if (!hasClass || cls != CKO_PRIVATE_KEY)
            return fam == Family::RsaPkcs || fam == Family::RsaX509 ? CKR_KEY_TYPE_INCONSISTENT
                                                                    : CKR_FUNCTION_FAILED;
    }
    else if (!hasClass || cls != CKO_PUBLIC_KEY)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

// Shared start of signing and verifying; sign selects the usage attribute and the key class that
// checkKey asks for. The context is written only after the checks and allocations have succeeded,
// so a failed init leaves it inactive and ready for another try. The parked key is not touched,
// which lets sign_mgr_hold_key find it later. Whether the mechanism can recover is not decided
// here but when the recovery call is made.
CK_RV init(obj_session* sess, sign_verify_context* ctx, const CK_MECHANISM* mech, CK_BBOOL recover,
           CK_OBJECT_HANDLE key, bool sign)
{
    if (sess == nullptr || ctx == nullptr || mech == nullptr)
        return CKR_FUNCTION_FAILED;
    // Tested before the context is changed, since a second init would overwrite the record and
    // parameter pointers of the running operation and leak them.
    if (ctx->active)
        return CKR_OPERATION_ACTIVE;
    if (mech->ulParameterLen != 0 && mech->pParameter == nullptr)
        return CKR_MECHANISM_PARAM_INVALID;
    p11_object* obj = nullptr;
    if (object_mgr_find_for_session(sess, key, &obj) != CKR_OK || obj == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    const Family fam = familyOf(mech->mechanism);
    if (fam == Family::None)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = checkKey(mech, fam, obj, sign);
    if (rv != CKR_OK)
        return rv;

    void* record = nullptr;
    void* param = nullptr;
    // These families get a zeroed record for their working state; raw RSA and HMAC run without
    // one, and their context pointer stays null.
    if (fam == Family::RsaHash || fam == Family::Ssl3Mac || fam == Family::Sm2)
    {
        record = calloc(1, sizeof(sign_mech_state));
        if (record == nullptr)
            return CKR_HOST_MEMORY;
    }
    // The parameter is copied because later calls read it from the context, when the caller's
    // mechanism structure may be gone. cleanup frees the copy.
    if (mech->ulParameterLen != 0)
    {
        param = malloc(mech->ulParameterLen);
        if (param == nullptr)
        {
            free(record);
            return CKR_HOST_MEMORY;
        }
        memcpy(param, mech->pParameter, mech->ulParameterLen);
    }
    ctx->key = key;
    ctx->mech.mechanism = mech->mechanism;
    ctx->mech.pParameter = param;
    ctx->mech.ulParameterLen = mech->ulParameterLen;
    ctx->context = record;
    ctx->context_len = record != nullptr ? sizeof(sign_mech_state) : 0;
    ctx->multi_part = CK_FALSE;
    ctx->recover = recover;
    ctx->active = CK_TRUE;
    return CKR_OK;
}

// Ends an operation and returns the context to its idle state, for signing and verifying alike. It
// also works on a zeroed or idle context: there is then no record or parameter to free, and a
// parked key stays parked.
CK_RV cleanup(sign_verify_context* ctx)
{
    if (ctx == nullptr)
        return CKR_FUNCTION_FAILED;
    if (ctx->context != nullptr)
    {
        // The digest is cleaned up first because its state lives inside the record that is freed
        // next.
        sign_mech_state* st = static_cast<sign_mech_state*>(ctx->context);
        digest_mgr_cleanup(&st->digest);
        free(st);
    }
    free(ctx->mech.pParameter);
    // The operation's card key is kept for the next one, in place of an
    // older one.
    p11_held_key keep = ctx->parked;
    CK_OBJECT_HANDLE keptFor = ctx->parked_for;
    // With a held key, the older parked one is closed and the held one takes its place under the
    // handle of this operation. Without one, for example after an HMAC, the parked key is carried
    // over unchanged.
    if (ctx->held_key.handle != nullptr)
    {
        p11_held_key_close(&keep);
        keep = ctx->held_key;
        keptFor = ctx->key;
    }
    // Clears active, the freed pointers and held_key in one step. The key to keep was copied out
    // before this, as its only handle would otherwise be lost.
    memset(ctx, 0, sizeof *ctx);
    ctx->parked = keep;
    ctx->parked_for = keep.handle != nullptr ? keptFor : 0;
    return CKR_OK;
}

// The routines of a family; null where it has none (CKR_MECHANISM_INVALID).
struct Routines
{
    CK_RV(*sign)
    (obj_session*, CK_BBOOL, sign_verify_context*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
    CK_RV(*verify)
    (obj_session*, sign_verify_context*, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG);
    CK_RV (*sign_update)(obj_session*, sign_verify_context*, const CK_BYTE*, CK_ULONG);
    CK_RV (*verify_update)(obj_session*, sign_verify_context*, const CK_BYTE*, CK_ULONG);
    CK_RV (*sign_final)(obj_session*, CK_BBOOL, sign_verify_context*, CK_BYTE*, CK_ULONG*);
    CK_RV (*verify_final)(obj_session*, sign_verify_context*, const CK_BYTE*, CK_ULONG);
    // Recovery: the sign routine, and this one to verify.
    bool recovers;
    CK_RV(*verify_recover)
    (obj_session*, CK_BBOOL, sign_verify_context*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
};

// The table is worked out from the stored mechanism on each call, so the context needs no family
// field that could disagree with it. An unknown mechanism gets the empty table, whose null
// routines and false recovers turn into CKR_MECHANISM_INVALID in the callers.
const Routines& routinesOf(const sign_verify_context* ctx)
{
    static const Routines none = {};
    static const Routines rsaPkcs = {
        rsa_pkcs_sign, rsa_pkcs_verify, nullptr, nullptr,
        nullptr,       nullptr,         true,    rsa_pkcs_verify_recover};
    static const Routines rsaX509 = {
        rsa_x509_sign, rsa_x509_verify, nullptr, nullptr,
        nullptr,       nullptr,         true,    rsa_x509_verify_recover};
    static const Routines rsaHash = {rsa_hash_pkcs_sign,
                                     rsa_hash_pkcs_verify,
                                     rsa_hash_pkcs_sign_update,
                                     rsa_hash_pkcs_verify_update,
                                     rsa_hash_pkcs_sign_final,
                                     rsa_hash_pkcs_verify_final,
                                     false,
                                     nullptr};
    static const Routines sm2 = {sm2_hash_pkcs_sign,
                                 sm2_hash_pkcs_verify,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 false,
                                 nullptr};
    static const Routines hmac = {hmac_sign, hmac_verify, nullptr, nullptr,
                                  nullptr,   nullptr,     false,   nullptr};
    static const Routines ssl3 = {ssl3_mac_sign,
                                  ssl3_mac_verify,
                                  ssl3_mac_sign_update,
                                  ssl3_mac_verify_update,
                                  ssl3_mac_sign_final,
                                  ssl3_mac_verify_final,
                                  false,
                                  nullptr};
    switch (familyOf(ctx->mech.mechanism))
    {
        case Family::RsaPkcs:
            return rsaPkcs;
        case Family::RsaX509:
            return rsaX509;
        case Family::RsaHash:
            return rsaHash;
        case Family::Sm2:
            return sm2;
        case Family::Hmac:
            return hmac;
        case Family::Ssl3Mac:
            return ssl3;
        case Family::None:
            break;
    }
    return none;
}

// The tests every call but init and cleanup makes first.
CK_RV ready(const obj_session* sess, const sign_verify_context* ctx, bool recovery)
{
    if (sess == nullptr || ctx == nullptr)
        return CKR_FUNCTION_FAILED;
    // The operation must have been started for the same purpose: a context set up for recovery
    // refuses the plain calls, and a plain one refuses recovery, as if init had not been made.
    if (!ctx->active || (ctx->recover != CK_FALSE) != recovery)
        return CKR_OPERATION_NOT_INITIALIZED;
    return CKR_OK;
}
}  // namespace

// Looks the key up anew from the stored handle, because the context keeps no object pointer that
// could outlive the object. A lookup that succeeds but yields null is reported as an invalid
// handle, so on CKR_OK *obj can be used.
CK_RV sign_key_object(const sign_verify_context* ctx, p11_object** obj)
{
    if (ctx == nullptr || obj == nullptr)
        return CKR_FUNCTION_FAILED;
    // A key gone since init answers as the lookup does, as in the ciphers.
    CK_RV rv = object_mgr_find_in_map1(ctx->key, obj);
    if (rv != CKR_OK)
        return rv;
    return *obj != nullptr ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV sign_mgr_init(obj_session* sess, sign_verify_context* ctx, const CK_MECHANISM* mech,
                    CK_BBOOL recover, CK_OBJECT_HANDLE key)
{
    return init(sess, ctx, mech, recover, key, true);
}

// One-shot signing. With length_only set, out may be null, but out_len is still required for the
// answer. Once an update has been made the call is refused, since the data already fed in would be
// left out of the signature.
CK_RV sign_mgr_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = ready(sess, ctx, false);
    if (rv != CKR_OK)
        return rv;
    if ((in == nullptr && in_len > 0) || (!length_only && out == nullptr) || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    if (ctx->multi_part)
        return CKR_OPERATION_ACTIVE;
    const Routines& r = routinesOf(ctx);
    return r.sign != nullptr ? r.sign(sess, length_only, ctx, in, in_len, out, out_len)
                             : CKR_MECHANISM_INVALID;
}

CK_RV sign_mgr_sign_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                           CK_ULONG in_len)
{
    CK_RV rv = ready(sess, ctx, false);
    if (rv != CKR_OK)
        return rv;
    if (in == nullptr && in_len > 0)
        return CKR_FUNCTION_FAILED;
    // Set before the routine is looked up, so after an update call that got this far a one-shot
    // sign is refused until cleanup, even if the mechanism has no update routine.
    ctx->multi_part = CK_TRUE;
    const Routines& r = routinesOf(ctx);
    return r.sign_update != nullptr ? r.sign_update(sess, ctx, in, in_len) : CKR_MECHANISM_INVALID;
}

CK_RV sign_mgr_sign_final(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                          CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = ready(sess, ctx, false);
    if (rv != CKR_OK)
        return rv;
    // A final straight after init is passed on as well, so it is the family's routine that answers
    // for a message without updates.
    const Routines& r = routinesOf(ctx);
    return r.sign_final != nullptr ? r.sign_final(sess, length_only, ctx, out, out_len)
                                   : CKR_MECHANISM_INVALID;
}

CK_RV sign_mgr_sign_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                            const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = ready(sess, ctx, true);
    if (rv != CKR_OK)
        return rv;
    if (!length_only && ((in == nullptr && in_len > 0) || out == nullptr))
        return CKR_FUNCTION_FAILED;
    if (ctx->multi_part)
        return CKR_OPERATION_ACTIVE;
    const Routines& r = routinesOf(ctx);
    // r.sign is called without a null test because the two tables with recovers set, raw PKCS and
    // X.509, both have a sign routine. A new recovering family must keep to that.
    return r.recovers ? r.sign(sess, length_only, ctx, in, in_len, out, out_len)
                      : CKR_MECHANISM_INVALID;
}

CK_RV sign_mgr_cleanup(sign_verify_context* ctx)
{
    return cleanup(ctx);
}

// Makes sure held_key is filled before a routine that needs the card key runs. It tries the
// cheapest source first: the parked key, then the one the session's holdings offer, then a fresh
// open. CKR_OK does not by itself mean that a key is held, as it is also returned for an inactive
// context and for HMAC and SSL3, which use no card key here.
CK_RV sign_mgr_hold_key(obj_session* sess, sign_verify_context* ctx)
{
    if (sess == nullptr || ctx == nullptr || !ctx->active || ctx->held_key.handle != nullptr)
        return CKR_OK;
    const Family fam = familyOf(ctx->mech.mechanism);
    if (fam != Family::RsaPkcs && fam != Family::RsaX509 && fam != Family::RsaHash &&
        fam != Family::Sm2)
        return CKR_OK;
    p11_object* obj = nullptr;
    CK_RV rv = sign_key_object(ctx, &obj);
    if (rv != CKR_OK)
        return rv;
    const bool sm2 = fam == Family::Sm2;
    // The parked key is reused only for the same handle, while it still belongs to the object now
    // behind that handle, and when has_z fits: true for SM2, not true for RSA.
    if (ctx->parked_for == ctx->key && p11_held_key_for(&ctx->parked, obj) != nullptr &&
        (ctx->parked.has_z == CK_TRUE) == sm2)
    {
        // The key is moved, not shared. If parked kept its copy, cleanup would close the handle as
        // the older key and then park that closed handle again.
        ctx->held_key = ctx->parked;
        memset(&ctx->parked, 0, sizeof ctx->parked);
        return CKR_OK;
    }
    // The last signing's key goes back to what the session read of its key,
    // while its object is still the one it was opened for.
    p11_object* parkedFor = nullptr;
    // The parked key belongs to another key or no longer fits. It is offered back only if its
    // object can still be found, still matches and is one whose holdings the session knows.
    if (ctx->parked.handle != nullptr &&
        object_mgr_find_in_map1(ctx->parked_for, &parkedFor) == CKR_OK &&
        p11_held_key_for(&ctx->parked, parkedFor) != nullptr && p11_holdings_known(sess, parkedFor))
    {
        p11_identity id;
        if (p11_identity_of(parkedFor, &id))
            p11_holdings_note(sess, id, &ctx->parked);
    }
    p11_held_key_close(&ctx->parked);
    ctx->parked_for = 0;
    // The card key the session's read of its key opened, else opened now.
    if (p11_holdings_take(sess, obj, &ctx->held_key) &&
        p11_held_key_for(&ctx->held_key, obj) != nullptr &&
        p11_held_key_ready(sess, &ctx->held_key, sm2) == CKR_OK)
        return CKR_OK;
    // What the attempt above left in the slot is closed before the open writes to it, so that a
    // key that did not match or was not ready does not lose its handle.
    p11_held_key_close(&ctx->held_key);
    return p11_held_key_open(sess, obj, sm2, &ctx->held_key);
}

// Gives up the parked key for good, for when no further operation is to reuse it. It does not look
// at held_key, so a running operation must go through cleanup first, which moves its key into the
// parked slot.
void sign_mgr_release(sign_verify_context* ctx)
{
    if (ctx != nullptr)
    {
        p11_held_key_close(&ctx->parked);
        ctx->parked_for = 0;
    }
}

CK_RV verify_mgr_init(obj_session* sess, sign_verify_context* ctx, const CK_MECHANISM* mech,
                      CK_BBOOL recover, CK_OBJECT_HANDLE key)
{
    return init(sess, ctx, mech, recover, key, false);
}

// One-shot verification, with the same bar on mixing it with updates as in signing. Empty data may
// come with a null pointer, but the signature pointer is required; its length is left to the
// family's routine to judge.
CK_RV verify_mgr_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                        CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    CK_RV rv = ready(sess, ctx, false);
    if (rv != CKR_OK)
        return rv;
    if ((data == nullptr && data_len > 0) || sig == nullptr)
        return CKR_FUNCTION_FAILED;
    if (ctx->multi_part)
        return CKR_OPERATION_ACTIVE;
    const Routines& r = routinesOf(ctx);
    return r.verify != nullptr ? r.verify(sess, ctx, data, data_len, sig, sig_len)
                               : CKR_MECHANISM_INVALID;
}

CK_RV verify_mgr_verify_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                               CK_ULONG data_len)
{
    CK_RV rv = ready(sess, ctx, false);
    if (rv != CKR_OK)
        return rv;
    if (data == nullptr && data_len > 0)
        return CKR_FUNCTION_FAILED;
    // Marks the operation as multi-part, which from now on shuts out verify_mgr_verify.
    ctx->multi_part = CK_TRUE;
    const Routines& r = routinesOf(ctx);
    return r.verify_update != nullptr ? r.verify_update(sess, ctx, data, data_len)
                                      : CKR_MECHANISM_INVALID;
}

CK_RV verify_mgr_verify_final(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* sig,
                              CK_ULONG sig_len)
{
    CK_RV rv = ready(sess, ctx, false);
    if (rv != CKR_OK)
        return rv;
    const Routines& r = routinesOf(ctx);
    return r.verify_final != nullptr ? r.verify_final(sess, ctx, sig, sig_len)
                                     : CKR_MECHANISM_INVALID;
}

// Returns the data held in the signature instead of comparing it with data from the caller. It
// needs an init with recover set, and only the two raw RSA tables have a routine for it. out is
// passed on untested, which lets a length_only call come without a buffer.
CK_RV verify_mgr_verify_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                                const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out,
                                CK_ULONG* out_len)
{
    CK_RV rv = ready(sess, ctx, true);
    if (rv != CKR_OK)
        return rv;
    if (sig == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    if (ctx->multi_part)
        return CKR_OPERATION_ACTIVE;
    const Routines& r = routinesOf(ctx);
    return r.verify_recover != nullptr
               ? r.verify_recover(sess, length_only, ctx, sig, sig_len, out, out_len)
               : CKR_MECHANISM_INVALID;
}

// Does the same as the signing side's cleanup, including the parking of a held key, so a context
// can be used for either kind of operation next.
CK_RV verify_mgr_cleanup(sign_verify_context* ctx)
{
    return cleanup(ctx);
}
