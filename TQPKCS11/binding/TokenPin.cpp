/*
 * Puts the user PIN on the key, through the flow library's dialog or with the PIN cached in the
 * token kernel, and counts the failed verifications. The two assure functions decide whether a
 * verification is needed at all, and PKCSVerifyUserPin then makes it whatever the key's state.
 * Failures on the way are folded into TQ_ERROR_FAILED, which p11_pin_code_to_host turns into the
 * host's code.
 */
#include "binding/TokenPin.h"

#include <atomic>

#include "TQResultCodes.h"
#include "TQSecret.h"
#include "binding/TokenKernel.h"
#include "util/P11Log.h"

namespace
{
// The kernel's PIN buffer: at most 259 bytes and a NUL.
const unsigned long kPinBuffer = 260;

// Shared by all threads of the process and never reset, so a caller compares two readings; the
// value alone says nothing about its own call.
std::atomic<unsigned long> g_failures{0};

CK_ULONG verifyUserPin(void* device)
{
    const p11_token_kernel* k = p11_kernel();
    p11_log(">>>>PKCSVerifyUserPin");
    if (k == nullptr)
        return TQ_ERROR_FAILED;
    if (k->cache_pin == 0)
    {
        unsigned long rc = k->TQUIEx_VerifyPin(device, 1);
        p11_log("PKCSVerifyUserPin: PIN dialog, rc = 0x%08lx", rc);
        return rc == 0 ? 0 : TQ_ERROR_FAILED;
    }
    // The cached PIN goes only in the kernel's PIN step: with the PIN's full
    // count of tries, and dropped everywhere once the key refuses it.
    TQSecretArray<kPinBuffer> pin;
    unsigned long len = kPinBuffer;
    unsigned long tries = 0;
    unsigned long rc = k->TQToken_BeginPinStep(device, 1, TQ_PIN_STEP_CACHED, k->cache_pin,
                                               reinterpret_cast<char*>(pin.data()), &len, &tries);
    // A length of 260 would leave no room for the NUL, so 259 is the longest PIN passed on.
    if (rc != 0 || len == 0 || len >= kPinBuffer)
    {
        k->TQToken_EndPinStep(device, 0);
        p11_log("PKCSVerifyUserPin: no cached PIN sent, rc = 0x%08lx, %lu tries left", rc, tries);
        return TQ_ERROR_FAILED;
    }
    rc = k->TQUIEx_VerifyPinForCSPKCS(device, 1, reinterpret_cast<const char*>(pin.data()), len);
    // The step is closed with the key's answer, so the kernel learns of a refusal.
    k->TQToken_EndPinStep(device, rc);
    p11_log("PKCSVerifyUserPin: cached PIN of %lu bytes, rc = 0x%08lx", len, rc);
    return rc == 0 ? 0 : TQ_ERROR_FAILED;
}
}  // namespace

CK_ULONG PKCSVerifyUserPin(void* device)
{
    const CK_ULONG rc = verifyUserPin(device);
    if (rc != 0)
        ++g_failures;
    return rc;
}

unsigned long p11_pin_failures()
{
    return g_failures.load();
}

CK_ULONG p11_assure_user_pin(void* device)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr)
        return TQ_ERROR_FAILED;
    if (k->TQToken_IsMeetSecurityStatus(device, P11_LEVEL_USER) == 1)
        return 0;
    return PKCSVerifyUserPin(device);
}

CK_ULONG p11_assure_write_pin(void* device, CK_STATE state)
{
    if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS)
        return p11_assure_user_pin(device);
    return PKCSVerifyUserPin(device);
}

CK_RV p11_pin_code_to_host(CK_ULONG code)
{
    return code == TQ_ERROR_FAILED ? CKR_USER_NOT_LOGGED_IN : code;
}
