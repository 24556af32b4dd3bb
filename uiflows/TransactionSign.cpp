/*
 * Signs data through the token kernel, as a transaction if the kernel recognises the data as one
 * and through TQToken_SignHash otherwise. transDataSign asks for the package lengths;
 * signTransaction then checks the caller's room, fetches the package, negotiates, sends the blocks
 * and, if the key still wants its button or PIN, waits for the answer. The order matters: the
 * negotiation announces the block count that the sending must match, and the signature is
 * requested after the transaction is ended. Settings are read afresh for each transaction.
 */
#include "TransactionSign.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "ButtonWait.h"
#include "FlowContext.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "PlatformApi.h"
#include "SystemPath.h"
#include "TQLog.h"
#include "TQResultCodes.h"

namespace
{
const unsigned long kLogLevel = 0xF000;
const unsigned long kBlockSize = 192;
const unsigned long kReplySize = 260;
const unsigned long kKeyAttrBits = 3;
const unsigned long kSm2Bits = 256;
const unsigned long kSm2SignatureLen = 64;
const unsigned long kWaitPauseMs = 200;
const unsigned char kEncodingGbk = 1;
const unsigned char kEncodingUtf8 = 2;

unsigned long blockCount(unsigned long len)
{
    // The first branch also covers length 0, for which the rounding would give no block: (0 + 191)
    // / 192 is 0. For 193 bytes it gives 384 / 192 = 2.
    return len <= kBlockSize ? 1 : (len + kBlockSize - 1) / kBlockSize;
}

// The blocks from 1, each in a zeroed 192-byte buffer; the first failure.
unsigned long sendBlocks(void* hKey, const unsigned char* data, unsigned long len)
{
    const unsigned long blocks = blockCount(len);
    for (unsigned long i = 0; i < blocks; ++i)
    {
        unsigned char block[kBlockSize] = {0};
        const unsigned long at = i * kBlockSize;
        // The last block carries the remainder: 400 bytes go out as 192, 192 and 16. The kernel is
        // given n, so the zero padding is not counted as data.
        const unsigned long n = len - at < kBlockSize ? len - at : kBlockSize;
        // With an empty input data may be null, which memcpy must not be given even for zero
        // bytes; one block of length 0 is still sent.
        if (n != 0)
            memcpy(block, data + at, n);
        unsigned char reply[kReplySize] = {0};
        unsigned long replyLen = sizeof reply;
        const unsigned long rc = TQToken_SignTransaction(hKey, i + 1, block, n, reply, &replyLen);
        TQ_LOG(kLogLevel, "After >>> TQToken_SignTransaction return 0x%08lx\n", rc);
        if (rc != 0)
            return rc;
    }
    return 0;
}

void readSetting(const char* section, const char* key, const char* fallback, char* out,
                 unsigned long size)
{
    unsigned long len = size;
    // A failed read may have left anything in out, so the fallback is written again here. size
    // must be at least 1 for the termination below.
    if (TQUtil_GetIniStringA(section, key, fallback, out, &len, g_szConfigFilePath) != 0)
        snprintf(out, size, "%s", fallback);
    out[size - 1] = '\0';
}

struct TransSettings
{
    char tips[MAX_PATH];
    char encoding[8];
    char programs[128];
};

void readSettings(TransSettings* s)
{
    readSetting("WarningTips", "Tips", "Error", s->tips, sizeof s->tips);
    readSetting("WarningTips", "Encoding", "GBK", s->encoding, sizeof s->encoding);
    readSetting("TQTokenInfo", "SupportProgramID", "", s->programs, sizeof s->programs);
}

// The length of the key's signatures: RSA the modulus, SM2 r || s.
unsigned long signatureLength(unsigned long long bits)
{
    // A 2048-bit modulus gives 256 bytes. SM2 needs its own case because 256 / 8 would give 32,
    // half of the 64 bytes that r and s take together.
    return bits == kSm2Bits ? kSm2SignatureLen : static_cast<unsigned long>(bits / 8);
}

// The button wait of a transaction with the caller's whole room each time;
// a press still pending on the key gets one more wait.
unsigned long waitForConfirmation(void* hDevice, const char* tips,
                                  const std::vector<unsigned char>& list, unsigned char* sig,
                                  unsigned long* sigLen)
{
    const unsigned long capacity = *sigLen;
    unsigned long rc = TQ_ERROR_FAILED;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // The wait overwrites length, so each attempt starts again from the caller's full room.
        // *sigLen changes on success alone; after a failure it still holds the capacity.
        unsigned long length = capacity;
        rc = WaitKeyEventForCSPKCS(hDevice, nullptr, tips, tips != nullptr ? list.data() : nullptr,
                                   tips != nullptr ? static_cast<unsigned long>(list.size()) : 0,
                                   sig, &length, WaitFor::Transaction);
        if (rc == 0)
            *sigLen = length;
        if (rc != TQ_ERROR_PRESS_PENDING)
            break;
    }
    return rc;
}

// The second answer of the transaction check, with rooms of the lengths the
// first one named: the kernel's bytes for the key and its display list, each
// cut to what it wrote. False without bytes for the key.
bool fetchPackage(void* hDevice, void* hKey, unsigned long hashAlgId, const unsigned char* data,
                  unsigned long dataLen, unsigned long cardLen, unsigned long displayLen,
                  std::vector<unsigned char>* toCard, std::vector<unsigned char>* display)
{
    toCard->assign(cardLen + 1, 0);
    display->assign(displayLen + 1, 0);
    unsigned long cardRoom = cardLen + 1;
    unsigned long displayRoom = displayLen + 1;
    TQToken_IsTranHashMethByHandle(hDevice, hKey, hashAlgId, data, dataLen, 0, toCard->data(),
                                   &cardRoom, display->data(), &displayRoom);
    // A reported length beyond the room cannot describe bytes held here, so it empties the vector.
    // For the key's package that makes the function return false; an empty display list is
    // accepted.
    toCard->resize(cardRoom <= toCard->size() ? cardRoom : 0);
    display->resize(displayRoom <= display->size() ? displayRoom : 0);
    return !toCard->empty();
}

unsigned long signTransaction(void* hDevice, void* hKey, unsigned long hashAlgId,
                              const unsigned char* data, unsigned long dataLen, unsigned char* sig,
                              unsigned long* sigLen, unsigned long cardLen,
                              unsigned long displayLen)
{
    TransSettings settings;
    readSettings(&settings);

    // Starts at zero so that bytes the kernel leaves unwritten do not hold stack contents when the
    // number is read.
    unsigned long long bits = 0;
    unsigned long bitsLen = sizeof bits;
    unsigned long rc = TQToken_GetKeyAttr(hKey, nullptr, kKeyAttrBits,
                                          reinterpret_cast<unsigned char*>(&bits), &bitsLen);
    if (rc != 0)
        return rc;
    // The signature's room before the key is asked anything: the fetch and
    // the polls would otherwise end with the transaction spent.
    const unsigned long needed = signatureLength(bits);
    if (sigLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // For a 2048-bit key, a null sig returns 0 with *sigLen = 256, while a buffer of 128 bytes
    // returns the too-small error with the same 256. Neither case reaches the negotiation.
    if (sig == nullptr || *sigLen < needed)
    {
        const bool query = sig == nullptr;
        *sigLen = needed;
        return query ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
    }

    // The key's bytes and the display list as the second answer gives them:
    // only the bytes received count.
    std::vector<unsigned char> toCard, display;
    if (!fetchPackage(hDevice, hKey, hashAlgId, data, dataLen, cardLen, displayLen, &toCard,
                      &display))
    {
        TQ_LOG(kLogLevel, "TQUIEx_TransDataSign(): the package for the key did not come");
        return TQ_ERROR_NOT_SUPPORTED;
    }
    // The window's list: the encoding byte, then the kernel's display list.
    std::vector<unsigned char> list(display.size() + 1, 0);
    // The comparison is exact and case-sensitive: any value other than "UTF-8", including "utf-8",
    // selects the GBK byte.
    list[0] = strcmp(settings.encoding, "UTF-8") == 0 ? kEncodingUtf8 : kEncodingGbk;
    if (!display.empty())
        memcpy(list.data() + 1, display.data(), display.size());

    const unsigned char* send = toCard.data();
    const unsigned long sendLen = static_cast<unsigned long>(toCard.size());
    unsigned long blocks = 0;
    // blocks is not needed afterwards: sendBlocks works out the count again with blockCount from
    // the same sendLen, so the number announced and the number sent agree.
    rc = TQSendTransNegotiateData(hKey, hashAlgId, send, sendLen, &blocks);
    if (rc != 0)
        return rc;
    rc = CALLBACK_TransSignData(hKey, nullptr, send, sendLen, sig, sigLen);
    // These two codes mean the transaction is waiting for the holder. Anything else is final,
    // including 0, where sig and *sigLen are already filled.
    if (rc != TQ_ERROR_WAIT_BUTTON && rc != TQ_ERROR_TRANS_NEED_PIN)
        return rc;

    Sleep(kWaitPauseMs);
    // Program 1801's keys show the items; the others get the press-the-key window.
    const bool showItems = strncmp(settings.programs, "01801", 5) == 0;
    // Without tips the wait gets neither text nor list. *sigLen still holds the caller's room
    // here, since CALLBACK_TransSignData changes it on success alone.
    return waitForConfirmation(hDevice, showItems ? settings.tips : nullptr, list, sig, sigLen);
}
}  // namespace

unsigned long TQSendTransNegotiateData(void* hKey, unsigned long hashAlgId,
                                       const unsigned char* data, unsigned long len,
                                       unsigned long* blocks)
{
    *blocks = blockCount(len);
    return TQToken_NegotiateTransaction(hKey, hashAlgId, *blocks, 1, data, len);
}

unsigned long CALLBACK_TransSignData(void* hKey, void*, const unsigned char* data,
                                     unsigned long len, unsigned char* sig, unsigned long* sigLen)
{
    unsigned long rc = sendBlocks(hKey, data, len);
    if (rc != 0)
    {
        // A block that fails leaves the sequence incomplete, so the transaction is cancelled
        // before the block's own error is returned.
        TQToken_CancelTransaction();
        return rc;
    }
    rc = TQToken_TransactionEnd(hKey);
    if (rc != 0)
        return rc;
    // The kernel writes to a local length, so an answer such as "waiting for the button" leaves
    // *sigLen as the capacity that waitForConfirmation reads next.
    unsigned long length = sigLen != nullptr ? *sigLen : 0;
    rc = TQToken_GetTranSignature(hKey, sig, sigLen != nullptr ? &length : nullptr);
    if (rc == 0 && sigLen != nullptr)
        *sigLen = length;
    return rc;
}

unsigned long CALLBACK_WaitTransDataEvent(void* hKey, dialog_resource*, unsigned char* data,
                                          unsigned long len)
{
    return sendBlocks(hKey, data, len);
}

namespace tqflows
{
unsigned long transDataSign(void* hDevice, void* hKey, unsigned long hashAlgId,
                            const unsigned char* data, unsigned long dataLen, unsigned char* sig,
                            unsigned long* sigLen)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    unsigned long cardLen = 0, displayLen = 0;
    // With null buffers this call yields the two lengths and whether the data is a transaction.
    // Zero means it is not, and the data is signed at once with no negotiation or button wait
    // here.
    if (!TQToken_IsTranHashMethByHandle(hDevice, hKey, hashAlgId, data, dataLen, 0, nullptr,
                                        &cardLen, nullptr, &displayLen))
        return TQToken_SignHash(hKey, 1, hashAlgId, data, dataLen, sig, sigLen);
    // Data recognised as a transaction but without bytes for the key is refused instead of falling
    // back to TQToken_SignHash, which would skip the transaction steps.
    if (cardLen == 0)
    {
        TQ_LOG(kLogLevel, "TQUIEx_TransDataSign(): no package for the key, hash id %lu", hashAlgId);
        return TQ_ERROR_NOT_SUPPORTED;
    }
    return signTransaction(hDevice, hKey, hashAlgId, data, dataLen, sig, sigLen, cardLen,
                           displayLen);
}
}  // namespace tqflows
