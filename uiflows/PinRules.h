// What the PIN callbacks share: the converted PIN copies, the wipe of the
// texts the dialog handed over, the outcome of a rule with its translation
// key, and the PIN cache.
#ifndef TQ_UIFLOWS_PIN_RULES_H
#define TQ_UIFLOWS_PIN_RULES_H

#include <QString>

#include "PlatformApi.h"
#include "TQSecret.h"

namespace tqflows
{
const unsigned long kUserPin = 1;
const unsigned long kSoPin = 0;

// PIN status word bits of the kernel's record (the PKCS#11 token flags): the
// tries running low, locked and never changed, of the user PIN and of the
// officer PIN.
const unsigned long kUserCountLow = 0x10000;
const unsigned long kUserLocked = 0x40000;
const unsigned long kUserNeverChanged = 0x80000;
const unsigned long kSoCountLow = 0x100000;
const unsigned long kSoLocked = 0x400000;
const unsigned long kSoNeverChanged = 0x800000;

// The locked bit of the PIN type.
unsigned long lockedBit(unsigned long pinType);
// The status word to record after a change confirmed on the key; toDefault:
// the new PIN is the default PIN.
unsigned long changedStatus(unsigned long status, unsigned long pinType, bool toDefault);

// A PIN converted by the utility library into a wiping 260-byte buffer; its
// converted length is the PIN length of every rule.
class PinCopy
{
public:
    PinCopy() : m_bytes(MAX_PATH) {}
    // The conversion's result (0 when converted).
    unsigned long convert(const char* text);
    const char* data() const { return reinterpret_cast<const char*>(m_bytes.data()); }
    unsigned long length() const { return m_length; }
    bool sameAs(const PinCopy& other) const;

private:
    TQSecretBytes m_bytes;
    unsigned long m_length = 0;
};

// Overwrites a text the dialog handed over with zeros (null: nothing).
void wipeEntered(char* text);

// The texts the dialog handed over are wiped however the callback ends.
class EnteredTexts
{
public:
    explicit EnteredTexts(char* a, char* b = nullptr, char* c = nullptr) : m_texts{a, b, c} {}
    ~EnteredTexts()
    {
        for (char* t : m_texts)
            wipeEntered(t);
    }
    EnteredTexts(const EnteredTexts&) = delete;
    EnteredTexts& operator=(const EnteredTexts&) = delete;

private:
    char* m_texts[3];
};

// A rule's result and the translation key it puts into the dialog's text;
// count is what "RetryPin_Left_Num" shows.
struct Outcome
{
    unsigned long result;
    const char* key;
    unsigned long count;
};
inline Outcome outcome(unsigned long result, const char* key = nullptr, unsigned long count = 0)
{
    return {result, key, count};
}

// The text of the outcome's key in the current translation file (context
// "QObject"), the count put into "RetryPin_Left_Num"; err unchanged without
// a key. The outcome's result.
unsigned long answer(const Outcome& o, QString& err);

// The message box the callbacks show: the key, "MessageBox_Title_Notice",
// an error icon with OK, above other windows.
void showNotice(const char* key);

// The kernel's PIN cache of the device's slot, when [PIN] CachePIN is set
// and the PIN is the user PIN.
bool caching(unsigned long pinType);
void cachePin(void* hDevice, const PinCopy& pin);
void clearCachedPins(void* hDevice);

// The device name the windows were once given: read (at most size bytes),
// not used further.
void readDeviceName(void* hDevice, unsigned long size = MAX_PATH);

// The button wait of a PIN operation (the dialog library's countdown window
// over the key-press poll): seconds 0 shows no countdown.
unsigned long waitForButton(void* hDevice, unsigned long seconds);
}  // namespace tqflows

#endif
