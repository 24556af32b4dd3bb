#include "OpState.h"

#include <cstdint>
#include <cstring>

#include <mbedtls/md.h>

#include "TQRandom.h"
#include "TQSecret.h"
#include "TQWipe.h"
#include "sign/SigForms.h"
#include "sign/SignMgr.h"

namespace
{
const CK_ULONG kHeader = 24;
const CK_ULONG kRecord = 56;  // sign_verify_context and crypt_context as saved
const CK_ULONG kTag = 32;
const CK_ULONG kKindSign = 4, kKindVerify = 5;

TQSecretArray<32> g_key;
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

// The sign and verify mechanisms whose context is the record alone: the
// key's operation runs in one call, nothing is kept between calls.
bool statelessSignMech(CK_MECHANISM_TYPE m)
{
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || m == CKM_SM2_SIGN || m == CKM_SM2_SIGN_ALT;
}

bool saveable(const sign_verify_context& c)
{
    return statelessSignMech(c.mech.mechanism) && c.mech.ulParameterLen == 0 &&
           c.context == nullptr && c.context_len == 0;
}

sign_verify_context* signContextOf(p11_session* s, CK_ULONG kind)
{
    return kind == kKindSign ? &s->sign_ctx : kind == kKindVerify ? &s->verify_ctx : nullptr;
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

// The record of a sign or verify context as saved: key and pointers zero.
void writeSignRecord(const sign_verify_context& c, CK_BYTE* at)
{
    memset(at, 0, kRecord);
    put64(at + 8, c.mech.mechanism);
    put64(at + 24, c.mech.ulParameterLen);
    put64(at + 40, c.context_len);
    at[48] = c.multi_part;
    at[49] = c.recover;
    at[50] = c.active;
}

// A saved sign or verify record, each field checked, made into a context
// through the manager's initialiser with the given key (so that the key
// passes the initialiser's own checks); the session is not touched.
CK_RV readSignRecord(p11_session* s, CK_ULONG kind, const CK_BYTE* rec, CK_ULONG rest,
                     CK_OBJECT_HANDLE enc_key, CK_OBJECT_HANDLE auth_key, sign_verify_context* out)
{
    if (rest < kRecord)
        return CKR_SAVED_STATE_INVALID;
    const uint64_t mech = get64(rec + 8), paramLen = get64(rec + 24), contextLen = get64(rec + 40);
    const CK_BYTE multi = rec[48], recover = rec[49], active = rec[50];
    // Key and pointers were written as zero, and so was the padding.
    if (get64(rec) != 0 || get64(rec + 16) != 0 || get64(rec + 32) != 0 || multi > 1 ||
        recover > 1 || active != 1)
        return CKR_SAVED_STATE_INVALID;
    for (CK_ULONG i = 51; i < kRecord; ++i)
        if (rec[i] != 0)
            return CKR_SAVED_STATE_INVALID;
    // A mechanism of the kind's manager whose context is the record alone;
    // each length on its own against what is left.
    const CK_ULONG left = rest - kRecord;
    if (!statelessSignMech(static_cast<CK_MECHANISM_TYPE>(mech)) || contextLen != 0 ||
        contextLen > left || paramLen != left - contextLen || paramLen != 0)
        return CKR_SAVED_STATE_INVALID;
    if (auth_key == 0)
        return CKR_KEY_NEEDED;
    if (enc_key != 0)
        return CKR_KEY_NOT_NEEDED;
    CK_MECHANISM m = {static_cast<CK_MECHANISM_TYPE>(mech), nullptr, 0};
    memset(out, 0, sizeof *out);
    CK_RV rv = kind == kKindSign ? sign_mgr_init(&s->obj, out, &m, recover, auth_key)
                                 : verify_mgr_init(&s->obj, out, &m, recover, auth_key);
    if (rv != CKR_OK)
    {
        if (kind == kKindSign)
            sign_mgr_cleanup(out);
        else
            verify_mgr_cleanup(out);
        return rv == CKR_KEY_FUNCTION_NOT_PERMITTED || rv == CKR_HOST_MEMORY
                   ? rv
                   : CKR_KEY_HANDLE_INVALID;
    }
    out->multi_part = multi;
    return CKR_OK;
}
}  // namespace

bool session_state_key_new()
{
    g_keySet = TQRandomBytes(g_key.data(), g_key.size()) == 1;
    return g_keySet;
}

void session_state_key_wipe()
{
    TQSecureWipe(g_key.data(), g_key.size());
    g_keySet = false;
}

bool session_state_tag(const CK_BYTE* data, CK_ULONG len, CK_BYTE tag[32])
{
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    return g_keySet && sha256 != nullptr &&
           mbedtls_md_hmac(sha256, g_key.data(), g_key.size(), data, len, tag) == 0;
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
    // Several operations, a digest, and (until their contexts are saved)
    // the encryptions and decryptions.
    const sign_verify_context* c = signContextOf(s, kind);
    if (c == nullptr || !saveable(*c) || !g_keySet)
        return CKR_STATE_UNSAVEABLE;
    const CK_ULONG size = kHeader + kRecord + kTag;
    if (length_only || *state_len < size)
    {
        *state_len = size;
        return length_only ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    put64(state, s->obj.session_info.state);
    put64(state + 8, kind);
    put64(state + 16, kRecord);
    writeSignRecord(*c, state + kHeader);
    if (!session_state_tag(state, size - kTag, state + size - kTag))
        return CKR_FUNCTION_FAILED;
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
    // Only sign and verify contexts are saved: a digest never is, and the
    // encryption contexts are not yet.
    if (kind != kKindSign && kind != kKindVerify)
        return CKR_SAVED_STATE_INVALID;
    sign_verify_context restored;
    CK_RV rv = readSignRecord(s, static_cast<CK_ULONG>(kind), state + kHeader,
                              static_cast<CK_ULONG>(rest), enc_key, auth_key, &restored);
    if (rv != CKR_OK)
        return rv;
    // Every test passed: the session's operations end, the saved one runs.
    for (int op = 0; op < P11_OP_COUNT; ++op)
        if (s->op[op].active)
            session_op_end(s, static_cast<P11Op>(op));
    const P11Op op = kind == kKindSign ? P11_OP_SIGN : P11_OP_VERIFY;
    *signContextOf(s, static_cast<CK_ULONG>(kind)) = restored;
    s->op[op].active = CK_TRUE;
    s->op[op].recover = restored.recover;
    return CKR_OK;
}
