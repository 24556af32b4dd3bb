/*
 * Carries out operations on a key's pairs, label and information, either directly or from a dialog
 * window. The functions in tqflows are the entries: they refuse without a ready context, and the
 * two that open a window also refuse off the application's thread, then read the device name and
 * hand the window its callback. Erasing and generating open no window and call their callbacks
 * themselves. The callbacks do not check the context; they rely on the entry having done so.
 */
#include "KeyFlows.h"

#include <cstdio>
#include <cstring>

#include "ApplicationObject.h"
#include "FlowContext.h"
#include "LoadTQToken.h"
#include "LoadTQUI.h"
#include "PinRules.h"
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "PressWait.h"

namespace
{
// In bytes of UTF-16LE: 4 to 64 bytes are 2 to 32 code units.
const unsigned long kMinLabelBytes = 4;
const unsigned long kMaxLabelBytes = 64;
// The key's label as the information window reads it.
const unsigned long kInfoLabelBytes = 64;
const unsigned long kTextSize = MAX_PATH;

// The UTF-16LE character that ends at byte end (even, at least 2) is a
// blank; with zero, an unused one too.
bool blankBefore(const unsigned char* label, size_t end, bool zero = false)
{
    // Little-endian order puts the high byte last, so 20 00 counts as a blank while 20 AC, the
    // character U+AC20, does not.
    return label[end - 1] == 0 && (label[end - 2] == ' ' || (zero && label[end - 2] == 0));
}
}  // namespace

unsigned long CALLBACK_EraseKeyPairs(void* hDevice, unsigned long keyIndex)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]
                   {
                       const unsigned long rc = TQToken_DeleteKeyPair(hDevice, keyIndex, 1);
                       // Success and real errors return at once; the wait answer alone is replaced
                       // by the result of waitForPress.
                       if (rc != TQ_ERROR_WAIT_BUTTON)
                           return rc;
                       tqflows::readDeviceName(hDevice);
                       return tqflows::waitForPress(hDevice);
                   });
}

unsigned long CALLBACK_GenKeyPair(void* hDevice, unsigned long algId, unsigned long bits,
                                  unsigned long keyUsage, short flag, void** phKey)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]
                   {
                       return TQToken_GenAsymKey(hDevice, algId, bits, keyUsage,
                                                 static_cast<unsigned long>(flag), phKey);
                   });
}

unsigned long CALLBACK_ChangeDevName(void* hDevice, char* label, unsigned long* len, short set)
{
    return TQGuard(
        TQ_ERROR_GENERAL,
        [&]() -> unsigned long
        {
            if (label == nullptr || len == nullptr)
                return TQ_ERROR_GENERAL;
            if (set == 0)
            {
                // Kept because the call replaces *len with the label's length; a length beyond the
                // room gets no terminator.
                const unsigned long room = *len;
                const unsigned long rc = TQToken_GetTokenLabel(hDevice, label, len);
                // The window's buffer holds a byte more than it asks for.
                if (rc == TQ_OK && *len <= room)
                    label[*len] = 0;
                return rc;
            }
            const unsigned long n = *len;
            const auto* bytes = reinterpret_cast<const unsigned char*>(label);
            // The tests run left to right, so blankBefore sees an even length of at least 4. The
            // bytes 41 00 20 00 pass the length rules and are refused for the final blank.
            if (n < kMinLabelBytes || n > kMaxLabelBytes || n % 2 != 0 || blankBefore(bytes, n))
                return TQ_ERROR_GENERAL;
            return TQToken_SetTokenLabel(hDevice, label, n);
        });
}

unsigned long CALLBACK_GetDevInfo(void* hDevice, char* labelOut, char* serialOut, char* triesOut,
                                  char* capacityOut)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       if (labelOut == nullptr || serialOut == nullptr || triesOut == nullptr ||
                           capacityOut == nullptr)
                           return TQ_ERROR_GENERAL;
                       char label[kInfoLabelBytes] = {0};
                       unsigned long length = sizeof label;
                       unsigned long rc = TQToken_GetTokenLabel(hDevice, label, &length);
                       if (rc != TQ_OK)
                           return rc;
                       // Blanks cleared by character: a byte 20 may be half of one (AC 20).
                       const auto* bytes = reinterpret_cast<unsigned char*>(label);
                       // Starts at the buffer's end, not at the label's, so unused zero characters
                       // are stepped over first. With 41 00 20 00 and zeros after it, end falls
                       // from 64 to 4, the blank is cleared, and the loop stops at 41 00. Blanks
                       // inside the label stay.
                       for (size_t end = sizeof label; end >= 2 && blankBefore(bytes, end, true);
                            end -= 2)
                           label[end - 2] = 0;
                       memcpy(labelOut, label, sizeof label);
                       unsigned long serialLen = kTextSize;
                       // From here on a failure leaves texts already written, so the four outputs
                       // count only with TQ_OK.
                       rc = TQToken_GetDeviceSerialNumber(hDevice, serialOut, &serialLen);
                       if (rc != TQ_OK)
                           return rc;
                       serialOut[kTextSize - 1] = 0;
                       unsigned char info[6] = {0};
                       unsigned long infoLen = sizeof info;
                       rc = TQToken_GetPinInfo(hDevice, tqflows::kUserPin, info, &infoLen);
                       if (rc != TQ_OK)
                           return rc;
                       // info[1] is shown only while info[5] is non-zero; otherwise the text is 0.
                       snprintf(triesOut, kTextSize, "%d", info[5] != 0 ? info[1] : 0);
                       snprintf(capacityOut, kTextSize, "%s", "64KB");
                       return TQ_OK;
                   });
}

namespace tqflows
{
unsigned long eraseKeyPairs(void* hDevice, unsigned long keyIndex)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    return CALLBACK_EraseKeyPairs(hDevice, keyIndex);
}

// No window and no button wait: the key generates at once.
unsigned long genKeyPair(void* hDevice, unsigned long algId, unsigned long bits,
                         unsigned long keyUsage, unsigned long flag, void** phKey)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    // The flag narrows to short here and is widened again in the callback; values from 0 to 0x7FFF
    // arrive unchanged.
    return CALLBACK_GenKeyPair(hDevice, algId, bits, keyUsage, static_cast<short>(flag), phKey);
}

unsigned long changeDevNameFlow(void* hDevice, char* labelOut)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    if (!onApplicationThread())
        return TQ_ERROR_FAILED;
    readDeviceName(hDevice);
    return fn_TQUI_ChangeDevName(CALLBACK_ChangeDevName, hDevice, labelOut, 1);
}

unsigned long showDevInfoFlow(void* hDevice)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    if (!onApplicationThread())
        return TQ_ERROR_FAILED;
    readDeviceName(hDevice);
    return fn_TQUI_ShowDevInfo(CALLBACK_GetDevInfo, hDevice, 1);
}
}  // namespace tqflows
