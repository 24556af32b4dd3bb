#include "OpState.h"

#include <cstdint>
#include <cstring>

#include <mbedtls/md.h>

#include "TQLasting.h"
#include "TQRandom.h"
#include "TQSecret.h"
#include "TQWipe.h"
#include "obj_mgr/ObjMgr.h"
#include "sign/SigForms.h"
#include "sign/SignMgr.h"

namespace
{
const CK_ULONG kHeader = 24;
const CK_ULONG kRecord = 56;  // sign_verify_context and crypt_context as saved
const CK_ULONG kTag = 32;
const CK_ULONG kKindEncrypt = 1, kKindDecrypt = 2, kKindSign = 4, kKindVerify = 5;

// Never destroyed (C_Finalize may run at the host's exit); C_Finalize wipes it.
TQLasting<TQSecretArray<32>> g_key;
bool g_keySet = false;

void put64(CK_BYTE* at, CK_ULONG v)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<CK_BYTE>(static_cast<uint64_t>(v) >> (8 * i));
}

uint64_t get64(const CK_BYTE* at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

bool isCrypt(CK_ULONG kind)
{
    return kind == kKindEncrypt || kind == kKindDecrypt;
}

bool sm2SignMech(CK_MECHANISM_TYPE m)
{
    return m == CKM_SM2_SIGN || m == CKM_SM2_SIGN_ALT;
}

// The sign and verify mechanisms whose state is the record alone: the key's
// operation runs in one call, nothing is kept between calls (an SM2
// signature's mechanism record is there, but stays zero).
bool statelessSignMech(CK_MECHANISM_TYPE m)
{
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || sm2SignMech(m);
}

bool allZero(const CK_BYTE* bytes, CK_ULONG len)
{
    CK_BYTE any = 0;
    for (CK_ULONG i = 0; i < len; ++i)
        any |= bytes[i];
    return any == 0;
}

// The context and parameter lengths a saved context of the kind may carry
// for the mechanism: the block ciphers' residue record (24 or 32 bytes) and
// chaining value (8 or 16), an SM2 signature's (zero) mechanism record,
// nothing for the others. False for a mechanism whose context is never
// saved.
bool savedLengths(CK_ULONG kind, CK_MECHANISM_TYPE m, CK_ULONG param_len, CK_ULONG* context_len)
{
    if (!isCrypt(kind))
    {
        *context_len = sm2SignMech(m) ? sizeof(sign_mech_state) : 0;
        return statelessSignMech(m) && param_len == 0;
    }
    return crypt_mech_info(m, context_len, nullptr) &&
           crypt_mech_param_ok(m, kind == kKindDecrypt, param_len) &&
           (param_len == 0 || param_len == 8 || param_len == 16);
}

// The session's context of the kind (1, 2, 4, 5) as a record of its parts.
struct Context
{
    P11Op op;
    crypt_context* crypt;
    sign_verify_context* sign;
};

bool contextOf(p11_session* s, CK_ULONG kind, Context* c)
{
    switch (kind)
    {
        case kKindEncrypt:
            *c = {P11_OP_ENCRYPT, &s->encr_ctx, nullptr};
            return true;
        case kKindDecrypt:
            *c = {P11_OP_DECRYPT, &s->decr_ctx, nullptr};
            return true;
        case kKindSign:
            *c = {P11_OP_SIGN, nullptr, &s->sign_ctx};
            return true;
        case kKindVerify:
            *c = {P11_OP_VERIFY, nullptr, &s->verify_ctx};
            return true;
        default:
            return false;
    }
}

// The fields both context records share.
struct Fields
{
    CK_MECHANISM mech;
    const void* context;
    CK_ULONG context_len;
    CK_BBOOL multi_part, recover, active;
};

Fields fieldsOf(const Context& c)
{
    if (c.crypt != nullptr)
        return {c.crypt->mech,       c.crypt->context, c.crypt->context_len,
                c.crypt->multi_part, CK_FALSE,         c.crypt->active};
    return {c.sign->mech,       c.sign->context, c.sign->context_len,
            c.sign->multi_part, c.sign->recover, c.sign->active};
}

// The kind of the session's one running operation: 0 when none runs, ~0
// when several do.
CK_ULONG runningKind(const p11_session* s)
{
    CK_ULONG kind = 0;
    for (int op = 0; op < P11_OP_COUNT; ++op)
        if (s->op[op].active)
            kind = kind == 0 ? static_cast<CK_ULONG>(op) + 1 : ~0UL;
    return kind;
}

// The size of the context's saved state; 0 when it is never saved.
CK_ULONG savedSize(CK_ULONG kind, const Fields& f)
{
    CK_ULONG contextLen = 0;
    if (!savedLengths(kind, f.mech.mechanism, f.mech.ulParameterLen, &contextLen) ||
        f.context_len != contextLen || (contextLen != 0) != (f.context != nullptr) ||
        (f.mech.ulParameterLen != 0 && f.mech.pParameter == nullptr))
        return 0;
    return kHeader + kRecord + contextLen + f.mech.ulParameterLen + kTag;
}

// The record as saved (key and pointers zero, padding zero), then the
// context's and the parameter's bytes. The flags follow the record's own
// layout: multi-part, recover, active for a signature; multi-part, active
// for a cipher.
void writeContext(CK_ULONG kind, const Fields& f, CK_BYTE* at)
{
    memset(at, 0, kRecord);
    put64(at + 8, f.mech.mechanism);
    put64(at + 24, f.mech.ulParameterLen);
    put64(at + 40, f.context_len);
    at[48] = f.multi_part;
    if (isCrypt(kind))
        at[49] = f.active;
    else
    {
        at[49] = f.recover;
        at[50] = f.active;
    }
    if (f.context_len != 0)
        memcpy(at + kRecord, f.context, f.context_len);
    if (f.mech.ulParameterLen != 0)
        memcpy(at + kRecord + f.context_len, f.mech.pParameter, f.mech.ulParameterLen);
}

// A block cipher's saved residue: data[B], then its length (at most B) and
// a spare word of 0.
bool residueOk(const CK_BYTE* bytes, CK_ULONG len)
{
    if (len == 0)
        return true;
    const CK_ULONG block = len - 16;
    uint64_t held = 0, spare = 0;
    memcpy(&held, bytes + block, sizeof held);
    memcpy(&spare, bytes + block + 8, sizeof spare);
    return held <= block && spare == 0;
}

// A saved record, each field checked on its own, made into a context of
// the kind through its manager's initialiser with the given key (so that
// the key passes the initialiser's own checks); the session is untouched.
CK_RV readContext(p11_session* s, CK_ULONG kind, const CK_BYTE* rec, CK_ULONG rest,
                  CK_OBJECT_HANDLE enc_key, CK_OBJECT_HANDLE auth_key, Context* out)
{
    if (rest < kRecord)
        return CKR_SAVED_STATE_INVALID;
    const uint64_t mech = get64(rec + 8), paramLen = get64(rec + 24), contextLen = get64(rec + 40);
    const bool crypt = isCrypt(kind);
    const CK_BYTE multi = rec[48], recover = crypt ? 0 : rec[49], active = rec[crypt ? 49 : 50];
    // Key and pointers were written as zero, and so was the padding.
    if (get64(rec) != 0 || get64(rec + 16) != 0 || get64(rec + 32) != 0 || multi > 1 ||
        recover > 1 || active != 1)
        return CKR_SAVED_STATE_INVALID;
    for (CK_ULONG i = crypt ? 50 : 51; i < kRecord; ++i)
        if (rec[i] != 0)
            return CKR_SAVED_STATE_INVALID;
    // A mechanism of the kind's manager whose context can be saved; its
    // lengths, each on its own against what is left.
    const CK_ULONG left = rest - kRecord;
    CK_ULONG wantContext = 0;
    if (paramLen > 16 ||
        !savedLengths(kind, static_cast<CK_MECHANISM_TYPE>(mech), static_cast<CK_ULONG>(paramLen),
                      &wantContext) ||
        contextLen != wantContext || contextLen > left || paramLen != left - contextLen)
        return CKR_SAVED_STATE_INVALID;
    const CK_BYTE* contextBytes = rec + kRecord;
    const CK_BYTE* paramBytes = contextBytes + contextLen;
    if (crypt ? !residueOk(contextBytes, static_cast<CK_ULONG>(contextLen))
              : !allZero(contextBytes, static_cast<CK_ULONG>(contextLen)))
        return CKR_SAVED_STATE_INVALID;
    const CK_OBJECT_HANDLE key = crypt ? enc_key : auth_key;
    if (crypt ? auth_key != 0 : auth_key == 0)
        return crypt ? CKR_KEY_NOT_NEEDED : CKR_KEY_NEEDED;
    if (crypt ? enc_key == 0 : enc_key != 0)
        return crypt ? CKR_KEY_NEEDED : CKR_KEY_NOT_NEEDED;

    // The key as the initialisers take it: of the session's slot, and held
    // by the key when it is a token object.
    CK_RV checked = object_mgr_check_key(&s->obj, key, CKR_KEY_HANDLE_INVALID);
    if (checked != CKR_OK)
        return checked;

    CK_MECHANISM m = {static_cast<CK_MECHANISM_TYPE>(mech),
                      paramLen != 0 ? const_cast<CK_BYTE*>(paramBytes) : nullptr,
                      static_cast<CK_ULONG>(paramLen)};
    CK_RV rv = CKR_OK;
    switch (kind)
    {
        case kKindEncrypt:
            rv = encr_mgr_init(&s->obj, out->crypt, CRYPT_ENCRYPT, &m, key);
            break;
        case kKindDecrypt:
            rv = decr_mgr_init(&s->obj, out->crypt, CRYPT_DECRYPT, &m, key);
            break;
        case kKindSign:
            rv = sign_mgr_init(&s->obj, out->sign, &m, recover, key);
            if (rv == CKR_OK)
                sign_mgr_hold_key(&s->obj, out->sign);
            break;
        default:
            rv = verify_mgr_init(&s->obj, out->sign, &m, recover, key);
            break;
    }
    if (rv == CKR_OK && (crypt ? out->crypt->context_len : out->sign->context_len) != contextLen)
        rv = CKR_FUNCTION_FAILED;
    if (rv != CKR_OK)
    {
        if (kind == kKindEncrypt)
            encr_mgr_cleanup(out->crypt);
        else if (kind == kKindDecrypt)
            decr_mgr_cleanup(out->crypt);
        else if (kind == kKindSign)
            sign_mgr_cleanup(out->sign);
        else
            verify_mgr_cleanup(out->sign);
        return rv == CKR_KEY_FUNCTION_NOT_PERMITTED || rv == CKR_HOST_MEMORY
                   ? rv
                   : CKR_KEY_HANDLE_INVALID;
    }
    // The initialiser copied the chaining value; the held bytes and the
    // flag of a multi-part operation come from the state.
    if (crypt)
    {
        if (contextLen != 0)
            memcpy(out->crypt->context, contextBytes, contextLen);
        out->crypt->multi_part = multi;
    }
    else
        out->sign->multi_part = multi;
    return CKR_OK;
}
}  // namespace

bool session_state_key_new()
{
    g_keySet = TQRandomBytes(g_key->data(), g_key->size()) == 1;
    return g_keySet;
}

void session_state_key_wipe()
{
    TQSecureWipe(g_key->data(), g_key->size());
    g_keySet = false;
}

bool session_state_tag(const CK_BYTE* data, CK_ULONG len, CK_BYTE tag[32])
{
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    return g_keySet && sha256 != nullptr &&
           mbedtls_md_hmac(sha256, g_key->data(), g_key->size(), data, len, tag) == 0;
}

CK_RV session_mgr_get_op_state(p11_session* s, CK_BBOOL length_only, CK_BYTE* state,
                               CK_ULONG* state_len)
{
    if (s == nullptr || state_len == nullptr || (!length_only && state == nullptr))
        return CKR_FUNCTION_FAILED;
    if (s->obj.find_active)
        return CKR_STATE_UNSAVEABLE;
    const CK_ULONG kind = runningKind(s);
    if (kind == 0)
    {
        *state_len = 0;
        return CKR_OK;
    }
    // Several operations, a digest, a context holding a hash object.
    Context c;
    if (!contextOf(s, kind, &c) || !g_keySet)
        return CKR_STATE_UNSAVEABLE;
    const Fields f = fieldsOf(c);
    const CK_ULONG size = savedSize(kind, f);
    if (size == 0)
        return CKR_STATE_UNSAVEABLE;
    if (length_only || *state_len < size)
    {
        *state_len = size;
        return length_only ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    put64(state, s->obj.session_info.state);
    put64(state + 8, kind);
    put64(state + 16, size - kHeader - kTag);
    writeContext(kind, f, state + kHeader);
    if (!session_state_tag(state, size - kTag, state + size - kTag))
    {
        TQSecureWipe(state, size);
        return CKR_FUNCTION_FAILED;
    }
    *state_len = size;
    return CKR_OK;
}

CK_RV session_mgr_set_op_state(p11_session* s, CK_OBJECT_HANDLE enc_key, CK_OBJECT_HANDLE auth_key,
                               const CK_BYTE* state, CK_ULONG state_len)
{
    if (s == nullptr || state == nullptr)
        return CKR_FUNCTION_FAILED;
    // The tag first: nothing of a state that is not this process's own is read.
    CK_BYTE tag[kTag];
    if (state_len < kHeader + kTag || !session_state_tag(state, state_len - kTag, tag) ||
        !p11_equal_bytes(tag, state + state_len - kTag, kTag))
        return CKR_SAVED_STATE_INVALID;
    const CK_ULONG body = state_len - kTag;
    const uint64_t sessionState = get64(state), kind = get64(state + 8), rest = get64(state + 16);
    if (sessionState != s->obj.session_info.state || rest != body - kHeader)
        return CKR_SAVED_STATE_INVALID;
    // A digest's state is never saved.
    Context target;
    if (!contextOf(s, static_cast<CK_ULONG>(kind), &target))
        return CKR_SAVED_STATE_INVALID;
    crypt_context cryptCopy;
    sign_verify_context signCopy;
    memset(&cryptCopy, 0, sizeof cryptCopy);
    memset(&signCopy, 0, sizeof signCopy);
    Context restored = {target.op, target.crypt != nullptr ? &cryptCopy : nullptr,
                        target.sign != nullptr ? &signCopy : nullptr};
    CK_RV rv = readContext(s, static_cast<CK_ULONG>(kind), state + kHeader,
                           static_cast<CK_ULONG>(rest), enc_key, auth_key, &restored);
    if (rv != CKR_OK)
        return rv;
    // Every test passed: the session's operations end, the saved one runs.
    for (int op = 0; op < P11_OP_COUNT; ++op)
        if (s->op[op].active)
            session_op_end(s, static_cast<P11Op>(op));
    if (target.crypt != nullptr)
        *target.crypt = cryptCopy;
    else
        *target.sign = signCopy;
    s->op[target.op].active = CK_TRUE;
    s->op[target.op].recover = target.sign != nullptr ? signCopy.recover : CK_FALSE;
    return CKR_OK;
}
