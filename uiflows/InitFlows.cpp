#include "InitFlows.h"

#include <cstring>
#include <vector>

#include <QTextCodec>

#include "ApplicationObject.h"
#include "FlowContext.h"
#include "LoadTQToken.h"
#include "LoadTQUI.h"
#include "LoadTQUtil.h"
#include "PinRules.h"
#include "SystemPath.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "PressWait.h"

namespace tqflows
{
namespace
{
const unsigned long kLogLevel = 0x4000;
const size_t kMaxLabelBytes = 32;
const char* const kPinLimitLen = "Pin_Limit_Len";
const char* const kRepeatDiffers = "ChangePin_NewPin_NewPinRepeat_Error";

// A PIN's bytes (at most 259) in a wiping buffer, terminated: the kernel
// reads the PIN it caches up to a NUL.
class PinText
{
public:
    explicit PinText(const char* text) : m_bytes(MAX_PATH, 0)
    {
        m_length = text != nullptr ? strnlen(text, MAX_PATH - 1) : 0;
        if (m_length > 0)
            memcpy(m_bytes.data(), text, m_length);
    }
    const char* data() const { return reinterpret_cast<const char*>(m_bytes.data()); }
    unsigned long length() const { return static_cast<unsigned long>(m_length); }
    bool operator==(const PinText& o) const
    {
        return m_length == o.m_length && memcmp(data(), o.data(), m_length) == 0;
    }

private:
    TQSecretBytes m_bytes;
    size_t m_length;
};

// The label in the key's form (UTF-16LE) after the label rules: 0 or the
// rule's code. A label must be given, hold at most 32 bytes, not end in a
// blank, be UTF-8 and fit the key's label field ([TQTokenInfo]
// SupportMaxLabelLen units).
unsigned long keyLabel(const char* label, std::vector<unsigned char>* out)
{
    const size_t n = label != nullptr ? strnlen(label, kMaxLabelBytes + 1) : 0;
    if (n == 0)
        return TQ_ERROR_UI_LABEL_MISSING;
    if (n > kMaxLabelBytes)
        return TQ_ERROR_UI_LABEL_TOO_LONG;
    if (label[n - 1] == ' ')
        return TQ_ERROR_UI_LABEL_ENDS_BLANK;
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString text =
        QTextCodec::codecForName("UTF-8")->toUnicode(label, static_cast<int>(n), &state);
    const unsigned long units =
        TQUtil_GetIniUIntA("TQTokenInfo", "SupportMaxLabelLen", 16, g_szConfigFilePath);
    if (state.invalidChars != 0 || state.remainingChars != 0 ||
        static_cast<unsigned long>(text.size()) > units)
        return TQ_ERROR_UI_LABEL_TOO_LONG;
    out->clear();
    for (const QChar c : text)
    {
        out->push_back(static_cast<unsigned char>(c.unicode() & 0xFF));
        out->push_back(static_cast<unsigned char>(c.unicode() >> 8));
    }
    return TQ_OK;
}

const char* labelBytes(const std::vector<unsigned char>& label)
{
    return reinterpret_cast<const char*>(label.data());
}

// Starts the initialisation; after the holder's press (wait), or when the key
// took it at once, completes it (the slot's caches cleared, the containers
// closed, the PIN cached when the kernel caches), then writes the label by
// a call of its own: the completion takes none.
template <typename Wait>
unsigned long initialise(void* hDevice, const PinText& pin, const PinText& repeat,
                         const std::vector<unsigned char>& label, Wait&& wait)
{
    const unsigned long len = static_cast<unsigned long>(label.size());
    unsigned long rc = TQToken_InitTokenPin(hDevice, pin.data(), pin.length(), repeat.data(),
                                            repeat.length(), labelBytes(label), len);
    if (rc == TQ_ERROR_WAIT_BUTTON)
        rc = wait();
    if (rc != TQ_OK)
        return rc;
    rc = TQToken_InitTokenOther(hDevice, pin.data(), pin.length(), 0, 0, nullptr, 0);
    if (rc != TQ_OK)
        return rc;
    return TQToken_SetTokenLabel(hDevice, labelBytes(label), len);
}

// A weak PIN: with [PIN] WeekPin 2 the holder may keep it (OK); else it is
// refused, whatever the box answers. The rating is the refusal's result.
bool weakPinKept(unsigned short rating, unsigned long* result)
{
    const unsigned int weekPin = TQUtil_GetIniUIntA("PIN", "WeekPin", 1, g_szConfigFilePath);
    // A rating of 0 would read as the callback's acceptance.
    *result = rating != 0 ? rating : TQ_ERROR_UI_PIN_WEAK;
    if (weekPin == 2)
        return messageBox("CheckPinRegual_PinWeak", "MessageBox_Title_Notice", 49, 1) != 2;
    messageBox("CheckPinRegual_RequireComplex", "MessageBox_Title_Notice", 16, 1);
    return false;
}

bool empty(const char* text)
{
    return text == nullptr || text[0] == '\0';
}

Outcome initWithWindow(void* hDevice, const char* userPin, const char* repeatPin, const char* label,
                       short check)
{
    const PinLimits limits = pinLimits();
    // Without PINs the default PIN is paired with itself.
    const bool noPins = empty(userPin) && empty(repeatPin);
    const PinText pin(noPins ? g_szDefaultPin : userPin);
    const PinText repeat(noPins ? g_szDefaultPin : repeatPin);
    if (!limits.accepts(pin.length()) || !limits.accepts(repeat.length()))
        return outcome(TQ_ERROR_UI_PIN_LENGTH, kPinLimitLen);
    if (!(pin == repeat))
    {
        showNotice(kRepeatDiffers);
        return outcome(TQ_ERROR_UI_PIN_MISMATCH, kRepeatDiffers);
    }
    if (noPins || check == 1)
    {
        const unsigned short rating = TQUtil_GetPINDegreeA(pin.data());
        if ((rating & 0xF) == 3)
            return outcome(TQ_ERROR_UI_PIN_INVALID);
        unsigned long refused = 0;
        if ((rating & 0xF) == 0 && !weakPinKept(rating, &refused))
            return outcome(refused);
    }
    std::vector<unsigned char> label16;
    const unsigned long rc = keyLabel(label, &label16);
    if (rc != TQ_OK)
        return outcome(rc);
    return outcome(initialise(hDevice, pin, repeat, label16,
                              [&]
                              {
                                  readDeviceName(hDevice, MAX_PATH);
                                  return waitForButton(
                                      hDevice, static_cast<unsigned long>(g_dwPINOperateWaitTime));
                              }));
}

// The label as the log may show it: bounded, control bytes replaced.
std::string loggedLabel(const char* label)
{
    if (label == nullptr)
        return "(null)";
    std::string text(label, strnlen(label, 2 * kMaxLabelBytes));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    return text;
}

unsigned long initFlow(void* hDevice, const char* defaultLabel, PFN_TQUI_InitToken* window)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    if (!ensureApplication())
        return TQ_ERROR_FAILED;
    return (*window)(CALLBACK_InitToken, hDevice, defaultLabel, 1);
}
}  // namespace

unsigned long initTokenFlow(void* hDevice, const char* defaultLabel)
{
    return initFlow(hDevice, defaultLabel, &fn_TQUI_InitToken);
}

unsigned long superInitTokenFlow(void* hDevice, const char* defaultLabel)
{
    return initFlow(hDevice, defaultLabel, &fn_TQUI_SuperInitToken);
}

unsigned long initTokenWithPin(void* hDevice, const char* label, const char* userPin)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    TQ_LOG(kLogLevel, "TQUIEx_InitTokenWithPin() label = %s", loggedLabel(label).c_str());
    const PinLimits limits = pinLimits();
    const PinText pin(userPin);
    if (!limits.accepts(pin.length()) ||
        (userPin != nullptr && strnlen(userPin, MAX_PATH) >= MAX_PATH))
        return TQ_ERROR_FAILED;
    std::vector<unsigned char> label16;
    const unsigned long rc = keyLabel(label, &label16);
    if (rc != TQ_OK)
        return rc;
    return initialise(hDevice, pin, pin, label16,
                      [&]
                      {
                          readDeviceName(hDevice, 128);
                          return waitForPress(hDevice);
                      });
}
}  // namespace tqflows

unsigned long CALLBACK_InitToken(void* hDevice, char* userPin, char* repeatPin, char* label,
                                 QString& err, short check)
{
    tqflows::EnteredTexts entered(userPin, repeatPin);
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]
                   {
                       return tqflows::answer(
                           tqflows::initWithWindow(hDevice, userPin, repeatPin, label, check), err);
                   });
}
