// The token kernel's calls the flows make, answered from the test's script;
// tq_stub_library supplies every other name of the kernel loader's list.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "FlowScript.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

// Stands in for the token kernel under the flow library: a call leaves a line in the shared
// tqscript::State and answers from the values or queues the test put there, a queue being used up
// front first before its fallback applies. The mutex is recursive, so a function can hold it over
// its record, its queue and its outputs while State::record locks it again. PIN steps are the part
// with logic of their own: TQToken_BeginPinStep judges the scripted PIN record and opens a step,
// TQToken_EndPinStep closes it and may remember that the default PIN was refused, which changes
// later answers.
#define DOUBLE extern "C" __attribute__((visibility("default")))

namespace
{
// Shorthand for the state that the test program exports; the double keeps none of its own, so the
// test and the dialog double see the same script and call list.
tqscript::State& S()
{
    return tqscript::state();
}

// Lower-case hex without padding: the scripted status word 0x40C is recorded as "0x40c", which is
// the spelling a test has to expect.
std::string hexWord(unsigned long value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Takes exactly len bytes and does not stop at a NUL, so a wrong length passed by a flow shows up
// in the recorded call. A null pointer is recorded as "(null)" whatever the length.
std::string pinText(const char* pin, unsigned long len)
{
    return pin == nullptr ? std::string("(null)") : std::string(pin, len);
}

// Answers one poll as the kernel does: the bytes with 0, else nothing and a
// length of 0.
unsigned long answerPoll(const char* what, std::deque<tqscript::PressAnswer>& answers,
                         unsigned char* out, unsigned long* outLen)
{
    tqscript::State& s = S();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.record(std::string(what) + " " + (outLen != nullptr ? std::to_string(*outLen) : "(null)"));
    // The answer leaves the queue here, before the buffer is looked at, so an attempt with a short
    // buffer uses it up too. Once the queue is empty, pressDefault answers each further poll.
    const tqscript::PressAnswer a = tqscript::State::next(answers, s.pressDefault);
    if (outLen == nullptr)
        return a.rc;
    if (a.rc != 0)
    {
        *outLen = 0;
        return a.rc;
    }
    // A null or short buffer learns the needed length: with 15 bytes scripted and *outLen 8,
    // *outLen becomes 15 and nothing is copied. An answer without bytes passes even with a null
    // buffer and reports length 0.
    if (!a.bytes.empty() && (out == nullptr || *outLen < a.bytes.size()))
    {
        *outLen = a.bytes.size();
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (!a.bytes.empty())
        memcpy(out, a.bytes.data(), a.bytes.size());
    *outLen = a.bytes.size();
    return 0;
}
}  // namespace

DOUBLE unsigned long InitTQToken(unsigned long module)
{
    S().record("k.Init " + std::to_string(module));
    return S().initResult;
}

DOUBLE void FreeTQToken(unsigned long module)
{
    S().record("k.Free " + std::to_string(module));
}

DOUBLE unsigned long TQToken_CheckPinLockOrUnChange(void*)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.LockTest");
    return tqscript::State::next(S().lockTest, S().lockTestDefault);
}

DOUBLE unsigned long TQToken_GetPinRetryNum(void*, unsigned long type, unsigned long* tries)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.Retry " + std::to_string(type));
    // The count is written only on success; with a scripted error the caller's variable keeps its
    // old value.
    if (S().retryRc == 0 && tries != nullptr)
        *tries = S().retryTries;
    return S().retryRc;
}

DOUBLE unsigned long TQToken_VerifyPin(void*, unsigned long type, const char* pin,
                                       unsigned long len)
{
    unsigned long delayMs = 0;
    unsigned long rc = 0;
    {
        // The inner block ends the lock before the sleep. Held through the delay, it would block
        // every other thread that records a call or takes a scripted answer while the key is
        // "verifying".
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        S().record("k.Verify " + std::to_string(type) + " " + pinText(pin, len));
        rc = tqscript::State::next(S().verifyResults, 0UL);
        delayMs = S().verifyDelayMs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // A second entry marks the end of the delay, so a test can tell from the order of the calls
    // what happened during the verification and what came after it.
    S().record("k.Verified");
    return rc;
}

DOUBLE unsigned long TQToken_ChangePin(void*, unsigned long type, const char* oldPin,
                                       unsigned long oldLen, const char* newPin,
                                       unsigned long newLen)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // The old PIN's length is recorded next to its text, so a null old PIN still shows which
    // length came with it.
    S().record("k.Change " + std::to_string(type) + " " + pinText(oldPin, oldLen) + " " +
               std::to_string(oldLen) + " " + pinText(newPin, newLen));
    return tqscript::State::next(S().changeResults, 0UL);
}

DOUBLE unsigned long TQToken_GetPinInfo(void*, unsigned long type, unsigned char* info,
                                        unsigned long* len)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.PinInfo " + std::to_string(type));
    // Queued tries override the scripted error: with pinInfoRc set and two entries in
    // pinInfoTries, two reads succeed and the third returns pinInfoRc.
    if (S().pinInfoRc != 0 && S().pinInfoTries.empty())
        return S().pinInfoRc;
    // This check comes before the queue is touched, so asking for the length does not use up an
    // entry of pinInfoTries.
    if (info == nullptr || len == nullptr || *len < 6)
    {
        if (len != nullptr)
            *len = 6;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(info, S().pinInfo, 6);
    if (!S().pinInfoTries.empty())
    {
        // Only byte 1, the tries left, is replaced. With pinInfoTries holding 3, the first read
        // gives 10, 3, 1, 0, 0, 1 and the next one 10, 10, 1, 0, 0, 1.
        info[1] = S().pinInfoTries.front();
        S().pinInfoTries.pop_front();
    }
    *len = 6;
    return 0;
}

DOUBLE unsigned long TQToken_GetPinStatus(void*, unsigned long* status)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.Status");
    const unsigned long rc = tqscript::State::next(S().statusResults, 0UL);
    if (rc == 0 && status != nullptr)
        *status = S().statusWord;
    return rc;
}

// The kernel declares it variadic; the flows pass the device and the status
// word, which arrive in the first two integer registers either way.
DOUBLE unsigned long TQToken_SetPinStatus(void*, unsigned long status)
{
    S().record("k.SetStatus " + hexWord(status));
    return 1;
}

DOUBLE unsigned long TQToken_ExternalAuth(void*)
{
    S().record("k.ExternalAuth");
    return S().externalAuthRc;
}

DOUBLE unsigned long TQToken_WriteShmPin(void*, const char* pin, unsigned long len)
{
    // A null PIN or a zero length is recorded as "clear", so tests see one spelling for both ways
    // of emptying the cache.
    S().record(pin == nullptr || len == 0 ? std::string("k.WriteShm clear")
                                          : "k.WriteShm " + std::string(pin, len));
    return 0;
}

DOUBLE unsigned long TQToken_GetDevicePressStatus(void*, unsigned char* out, unsigned long* outLen)
{
    return answerPoll("k.Press", S().press, out, outLen);
}

DOUBLE unsigned long TQToken_GetTranSignature(void*, unsigned char* out, unsigned long* outLen)
{
    // Has its own queue but shares pressDefault with the press status poll, so changing that
    // default alters both once their queues are empty.
    return answerPoll("k.TranSig", S().transaction, out, outLen);
}

DOUBLE unsigned long TQToken_CancelTransaction(void)
{
    S().record("k.Cancel");
    return 0;
}

DOUBLE unsigned long TQToken_GetDeviceAttr(void*, unsigned long id, unsigned char* out,
                                           unsigned long* len)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.DevAttr " + std::to_string(id));
    const std::string& name = S().deviceName;
    // Attribute 0, the device name, is the only one answered; the length is left alone on this
    // error.
    if (id != 0 || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The name travels with its NUL and the length counts it: "Scripted Reader 00" has 18
    // characters, so 19 bytes are asked for and reported.
    if (out == nullptr || *len < name.size() + 1)
    {
        *len = name.size() + 1;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, name.c_str(), name.size() + 1);
    *len = name.size() + 1;
    return 0;
}

namespace
{
std::string hexBytes(const char* bytes, unsigned long len)
{
    std::string out;
    char two[3];
    for (unsigned long i = 0; bytes != nullptr && i < len; ++i)
    {
        // Without the cast a byte such as 0x80 would be sign-extended where char is signed, and
        // the two-character buffer would keep "ff" instead of "80".
        snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
        out += two;
    }
    // Null and empty input get different marks, "(null)" and "-", so the field never vanishes from
    // the space-separated record.
    return bytes == nullptr ? std::string("(null)") : out.empty() ? std::string("-") : out;
}

// The two-call answer of a text the script holds (with its NUL when asked).
unsigned long answerText(const std::string& text, char* out, unsigned long* len)
{
    if (len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Compares with the text's exact size and adds no terminator; a caller that wants the NUL
    // counted must put it into text, as the serial number does.
    if (out == nullptr || *len < text.size())
    {
        *len = text.size();
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, text.data(), text.size());
    *len = text.size();
    return 0;
}
}  // namespace

DOUBLE unsigned long TQToken_InitTokenPin(void*, const char* pin, unsigned long pinLen,
                                          const char* repeat, unsigned long repeatLen,
                                          const char* label, unsigned long labelLen)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.InitPin " + pinText(pin, pinLen) + " " + pinText(repeat, repeatLen) + " " +
               hexBytes(label, labelLen));
    return tqscript::State::next(S().initPinResults, 0UL);
}

// The PIN as the kernel reads it to cache: up to its NUL.
DOUBLE unsigned long TQToken_InitTokenOther(void*, const char* pin, unsigned long pinLen,
                                            unsigned long r1, unsigned long r2, const char* label,
                                            unsigned long labelLen)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // "terminated" means that the first NUL sits exactly at pin[pinLen]. For pinLen 6, "123456"
    // qualifies, while "1234567" has its NUL one byte later and is recorded as "unterminated".
    S().record("k.InitOther " + pinText(pin, pinLen) + " " +
               (pin != nullptr && strlen(pin) == pinLen ? "terminated" : "unterminated") + " " +
               std::to_string(r1) + " " + std::to_string(r2) + " " + hexBytes(label, labelLen));
    return S().initOtherRc;
}

DOUBLE unsigned long TQToken_GetTokenLabel(void*, char* out, unsigned long* len)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.GetLabel " + (len != nullptr ? std::to_string(*len) : std::string("(null)")));
    if (S().labelRc != 0)
        return S().labelRc;
    // The label goes out as raw UTF-16LE bytes without a terminator: the default one needs 6 bytes
    // and *len comes back as 6.
    return answerText(S().label, out, len);
}

DOUBLE unsigned long TQToken_SetTokenLabel(void*, const char* label, unsigned long len)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.SetLabel " + hexBytes(label, len));
    // A successful set replaces the scripted label, so a later TQToken_GetTokenLabel returns the
    // new one; after a scripted failure the old label stays.
    if (S().setLabelRc == 0 && label != nullptr)
        S().label.assign(label, len);
    return S().setLabelRc;
}

DOUBLE unsigned long TQToken_GetDeviceSerialNumber(void*, char* out, unsigned long* len)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.Serial " + (len != nullptr ? std::to_string(*len) : std::string("(null)")));
    if (S().serialRc != 0)
        return S().serialRc;
    // The NUL is part of the space required but not of the length reported on success. For
    // "TQ0012345678" a length query answers 13, and the filled call sets *len to 12.
    const std::string text = S().serial + std::string(1, '\0');
    const unsigned long rc = answerText(text, out, len);
    // answerText returns 0 only with a non-null len, so the write needs no check of its own.
    if (rc == 0)
        *len = S().serial.size();
    return rc;
}

DOUBLE unsigned long TQToken_DeleteKeyPair(void*, unsigned long index, unsigned long mode)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.DeletePair " + std::to_string(index) + " " + std::to_string(mode));
    return tqscript::State::next(S().deleteResults, 0UL);
}

DOUBLE unsigned long TQToken_GenAsymKey(void*, unsigned long alg, unsigned long bits,
                                        unsigned long usage, unsigned long token, void** phKey)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.GenPair " + hexWord(alg) + " " + std::to_string(bits) + " " +
               std::to_string(usage) + " " + std::to_string(token));
    // The handle is a fixed non-null marker with no object behind it; it can be compared or passed
    // on but must not be dereferenced. After a scripted failure *phKey is left as it was.
    if (S().genRc == 0 && phKey != nullptr)
        *phKey = reinterpret_cast<void*>(0x4B4B);
    return S().genRc;
}

namespace
{
// Hands out bytes as the kernel's transaction check does: a null buffer
// learns the length, a short one gets none.
void offerBytes(const std::string& bytes, unsigned char* out, unsigned long* len)
{
    // There is no error code here, so the length alone tells the outcome: for 20 bytes, a null
    // buffer gets 20, a buffer of 10 gets 0 and no data, and one of 32 gets the data and 20.
    if (len == nullptr)
        return;
    if (out == nullptr)
        *len = bytes.size();
    else if (*len < bytes.size())
        *len = 0;
    else
    {
        memcpy(out, bytes.data(), bytes.size());
        *len = bytes.size();
    }
}
}  // namespace

DOUBLE unsigned long TQToken_IsTranHashMethByHandle(void*, void*, unsigned long hash,
                                                    const unsigned char*, unsigned long len,
                                                    unsigned long, unsigned char* toCard,
                                                    unsigned long* toCardLen,
                                                    unsigned char* display,
                                                    unsigned long* displayLen)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // The suffix " buffers" tells a call that brings a buffer for the card's data from one that
    // only asks for lengths.
    S().record("k.TranByHandle " + std::to_string(hash) + " " + std::to_string(len) +
               (toCard != nullptr ? " buffers" : ""));
    // The scripted bytes are offered only while tranByHandle says the data are a transaction; the
    // test sets that value and both texts together.
    offerBytes(S().tranByHandle != 0 ? S().toCard : "", toCard, toCardLen);
    offerBytes(S().tranByHandle != 0 ? S().display : "", display, displayLen);
    return S().tranByHandle;
}

DOUBLE unsigned long TQToken_GetKeyAttr(void*, void*, unsigned long id, unsigned char* out,
                                        unsigned long* len)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.KeyAttr " + std::to_string(id));
    // Only attribute 3, the key's length in bits, is answered, and the buffer must hold all 8
    // bytes of keyBits. A refusal leaves *len unchanged, so it cannot be used to ask for the size.
    if (id != 3 || out == nullptr || len == nullptr || *len < 8)
        return TQ_ERROR_INVALID_ARG;
    // Copied bytewise because out is a plain byte pointer that need not be aligned for an 8-byte
    // integer.
    memcpy(out, &S().keyBits, 8);
    *len = 8;
    return 0;
}

DOUBLE unsigned long TQToken_NegotiateTransaction(void*, unsigned long hash, unsigned long blocks,
                                                  unsigned long, const unsigned char*,
                                                  unsigned long len)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.Negotiate " + std::to_string(hash) + " " + std::to_string(blocks) + " " +
               std::to_string(len));
    return S().negotiateRc;
}

DOUBLE unsigned long TQToken_SignTransaction(void*, unsigned long no, const unsigned char*,
                                             unsigned long len, unsigned char*, unsigned long*)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.Block " + std::to_string(no) + " " + std::to_string(len));
    // The signature arguments are left untouched; in a transaction the signature comes from the
    // TQToken_GetTranSignature poll.
    return tqscript::State::next(S().blockResults, 0UL);
}

DOUBLE unsigned long TQToken_TransactionEnd(void*)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.End");
    return S().endRc;
}

DOUBLE unsigned long TQToken_SignHash(void*, unsigned long flag, unsigned long hash,
                                      const unsigned char*, unsigned long len, unsigned char* sig,
                                      unsigned long* sigLen)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("k.SignHash " + std::to_string(flag) + " " + std::to_string(hash) + " " +
               std::to_string(len));
    if (S().signHash.rc != 0)
        return S().signHash.rc;
    // signHash is a single answer and not a queue, so a length query followed by the real call
    // gets the same signature both times, and both calls are recorded.
    return answerText(S().signHash.bytes, reinterpret_cast<char*>(sig), sigLen);
}

// The kernel's PIN step over the scripted record: the record is read (as
// "k.PinInfo"), the default PIN goes with the full count of tries to a key
// that has not refused it, a page's PIN not on the last try.
DOUBLE unsigned long TQToken_BeginPinStep(void* h, unsigned long type, unsigned long kind,
                                          unsigned long, char*, unsigned long*,
                                          unsigned long* tries)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Pushed before the record is read, so a step that is answered with an error is open as well
    // and stays so until TQToken_EndPinStep removes it.
    S().steps.push_back(kind);
    unsigned char info[6] = {0};
    unsigned long len = sizeof info;
    // Locks the mutex a second time on this thread, which the recursive mutex allows, and uses up
    // one entry of pinInfoTries like any other read.
    const unsigned long rc = TQToken_GetPinInfo(h, type, info, &len);
    if (rc != 0)
        return rc;
    if (tries != nullptr)
        *tries = info[1];
    // Checked ahead of the kind, so a record with no tries left answers as locked for every kind
    // of step.
    if (info[1] == 0)
        return TQ_ERROR_PIN_LOCKED;
    // The whole "or" is the condition of the conditional operator. With 10 of 10 tries and no
    // earlier refusal the answer is 0; with 9 of 10, or after a refusal, it is
    // TQ_ERROR_PIN_INCORRECT.
    if (kind == TQ_PIN_STEP_DEFAULT)
        return S().defaultRefused || info[1] != info[0] ? TQ_ERROR_PIN_INCORRECT : 0;
    // With 2 tries left the page's PIN may go to the key; with 1 it is held back, so that a wrong
    // one cannot lock the key.
    if (kind == TQ_PIN_STEP_PAGE)
        return info[1] <= 1 ? TQ_ERROR_PIN_INCORRECT : 0;
    return TQ_ERROR_PIN_NOT_CACHED;
}

DOUBLE unsigned long TQToken_EndPinStep(void*, unsigned long result)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (S().steps.empty())
        return TQ_ERROR_INVALID_ARG;
    // Steps close in reverse order: the result is credited to the step opened last, so nested
    // steps must be ended from the inside out.
    const unsigned long kind = S().steps.back();
    S().steps.pop_back();
    // Only a PIN refusal in a default step sets the flag; another error, or a refusal in a step of
    // another kind, leaves the default PIN usable. Nothing here resets it, so it holds for later
    // steps until the test clears it.
    if (kind == TQ_PIN_STEP_DEFAULT &&
        (result == TQ_ERROR_PIN_INCORRECT || result == TQ_ERROR_PIN_CHANGE_INCORRECT ||
         result == TQ_ERROR_PIN_LOCKED))
        S().defaultRefused = true;
    return 0;
}
