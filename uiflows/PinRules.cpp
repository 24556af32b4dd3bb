/*
 * Shared steps of the PIN callbacks and flows: converting entered PINs, deriving the status word,
 * turning an outcome into the dialog's text, updating the kernel's PIN cache and waiting for the
 * button. An entered text must be converted before it is wiped, because the later steps work from
 * the PinCopy alone.
 */
#include "PinRules.h"

#include <cstring>

#include "FlowContext.h"
#include "KeyPressPoll.h"
#include "LanguageHelper.h"
#include "LoadTQToken.h"
#include "LoadTQUI.h"
#include "LoadTQUtil.h"
#include "SystemPath.h"
#include "TQWipe.h"

namespace tqflows
{
unsigned long PinCopy::convert(const char* text)
{
    unsigned long length = static_cast<unsigned long>(m_bytes.size());
    const unsigned long rc =
        TQUtil_UnicodeToAnsi(text, reinterpret_cast<char*>(m_bytes.data()), &length);
    // A failed conversion, or a length that fills the whole buffer, leaves the copy empty; in the
    // second case rc is still 0.
    m_length = rc == 0 && length < m_bytes.size() ? length : 0;
    return rc;
}

bool PinCopy::sameAs(const PinCopy& other) const
{
    // Lengths are compared first, which keeps memcmp within both copies; two empty copies count as
    // equal.
    return m_length == other.m_length && memcmp(data(), other.data(), m_length) == 0;
}

unsigned long lockedBit(unsigned long pinType)
{
    return pinType == kUserPin ? kUserLocked : kSoLocked;
}

unsigned long changedStatus(unsigned long status, unsigned long pinType, bool toDefault)
{
    // For the officer's PIN the bit is cleared whatever toDefault says.
    if (pinType != kUserPin)
        return status & ~kSoNeverChanged;
    return toDefault ? status | kUserNeverChanged : status & ~kUserNeverChanged;
}

void wipeEntered(char* text)
{
    if (text != nullptr)
        TQSecureWipe(text, strlen(text));
}

unsigned long answer(const Outcome& o, QString& err)
{
    // Without a key, err keeps what the caller had in it.
    if (o.key == nullptr)
        return o.result;
    char fileName[MAX_PATH] = {0};
    getLanguageFileName(fileName);
    tqlang::ScopedTranslation translation(fileName);
    QString text = tqlang::translateKey(QString::fromLatin1(o.key));
    // Only this text takes a number: with 3 tries left, arg puts 3 in its placeholder.
    if (strcmp(o.key, "RetryPin_Left_Num") == 0)
        text = text.arg(o.count);
    err = text;
    return o.result;
}

void showNotice(const char* key)
{
    messageBox(key, "MessageBox_Title_Notice", 16, 1);
}

bool caching(unsigned long pinType)
{
    return g_dwCachePin != 0 && pinType == kUserPin;
}

void cachePin(void* hDevice, const PinCopy& pin)
{
    TQToken_WriteShmPin(hDevice, pin.data(), pin.length());
}

void clearCachedPins(void* hDevice)
{
    // Null with length 0 empties the cache instead of storing a PIN.
    TQToken_WriteShmPin(hDevice, nullptr, 0);
}

void readDeviceName(void* hDevice, unsigned long size)
{
    unsigned char name[MAX_PATH] = {0};
    unsigned long length = size < sizeof name ? size : sizeof name;
    TQToken_GetDeviceAttr(hDevice, 0, name, &length);
}

unsigned long waitForButton(void* hDevice, unsigned long seconds)
{
    unsigned char out[MAX_PATH] = {0};
    unsigned long outLen = sizeof out;
    // The null transaction makes the poll ask for the device's press status, not a signature; out
    // is scratch space.
    return fn_TQUI_WaitKeyPressEvent(CALLBACK_WaitKeyPressEvent, hDevice, nullptr, seconds, out,
                                     &outLen, 1);
}
}  // namespace tqflows
