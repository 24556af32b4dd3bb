// The dialog library's windows as the script plays them: each window calls
// the flow's callback once per scripted confirmation, with the texts the
// user "typed", and ends as the real windows end (accepted on 0, closed as
// cancelled on the codes that close them, cancelled once the script has no
// more confirmations). The button wait runs its callback on a worker thread
// while the calling thread keeps delivering Qt events, as the real window's
// modal loop does. tq_stub_library supplies the other names.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "FlowScript.h"
#include "TQResultCodes.h"
#include "TQUIApi.h"

#define DOUBLE extern "C" __attribute__((visibility("default")))

namespace
{
tqscript::State& S()
{
    return tqscript::state();
}

// The next confirmation of the script, or false when the user cancels.
bool nextConfirm(std::vector<std::string>* texts)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (S().confirms.empty())
        return false;
    *texts = S().confirms.front();
    S().confirms.pop_front();
    return true;
}

// The texts in writable buffers, as the windows hand them over.
struct Entered
{
    explicit Entered(const std::vector<std::string>& texts)
    {
        for (const std::string& t : texts)
        {
            buffers.emplace_back(t.begin(), t.end());
            buffers.back().push_back('\0');
        }
    }
    char* at(size_t i) { return i < buffers.size() ? buffers[i].data() : nullptr; }
    std::vector<std::string> afterwards() const
    {
        std::vector<std::string> out;
        for (const std::vector<char>& b : buffers)
            out.emplace_back(b.data(), b.size() - 1);
        return out;
    }
    std::vector<std::vector<char>> buffers;
};

// Runs the window: call(entered, err) per confirmation; closing(result)
// tells a result that closes it as cancelled.
template <class Call, class Closing>
unsigned long runWindow(Call&& call, Closing&& closing)
{
    std::vector<std::string> texts;
    while (nextConfirm(&texts))
    {
        if (texts == std::vector<std::string>{tqscript::kCancelEntry})
            return TQ_ERROR_FAILED;
        Entered entered(texts);
        QString err;
        const unsigned long result = call(entered, err);
        {
            std::lock_guard<std::recursive_mutex> lock(S().mutex);
            S().runs.push_back({texts, result, err.toStdString(), entered.afterwards()});
        }
        if (result == 0)
            return 0;
        if (closing(result))
            return TQ_ERROR_FAILED;
    }
    return TQ_ERROR_FAILED;
}

std::string flag(short value)
{
    return std::to_string(static_cast<int>(value));
}
}  // namespace

DOUBLE unsigned long TQUI_InitCtx(void)
{
    S().record("ui.InitCtx");
    return S().uiInitResult;
}

#ifndef TQ_DOUBLE_WITHOUT_FREECTX
DOUBLE unsigned long TQUI_FreeCtx(void)
{
    S().record("ui.FreeCtx");
    return 1;
}
#endif

DOUBLE unsigned long TQUI_VerifyPin(PFN_CALLBACK_VerifyPin cb, void* hDev, unsigned long pinType,
                                    short topMost)
{
    S().record("ui.VerifyPin " + std::to_string(pinType) + " " + flag(topMost));
    return runWindow([&](Entered& e, QString& err) { return cb(hDev, pinType, e.at(0), err); },
                     [](unsigned long r) { return r == TQ_ERROR_UI_PIN_LOCKED; });
}

DOUBLE unsigned long TQUI_ChangePin(PFN_CALLBACK_ChangePin cb, void* hDev, unsigned long pinType,
                                    short topMost, unsigned int focusField)
{
    S().record("ui.ChangePin " + std::to_string(pinType) + " " + flag(topMost) + " " +
               std::to_string(focusField));
    return runWindow([&](Entered& e, QString& err)
                     { return cb(hDev, pinType, e.at(0), e.at(1), e.at(2), err); },
                     [](unsigned long r) { return r == TQ_ERROR_PIN_LOCKED; });
}

// The set window sets the user PIN; the key's refusal of the PIN it sets
// from closes it.
DOUBLE unsigned long TQUI_SetPin(PFN_CALLBACK_SetPin cb, void* hDev, short reserved)
{
    S().record("ui.SetPin " + flag(reserved));
    return runWindow([&](Entered& e, QString& err) { return cb(hDev, 1, e.at(0), e.at(1), err); },
                     [](unsigned long r) { return r == TQ_ERROR_PIN_CHANGE_INCORRECT; });
}

DOUBLE unsigned long TQUI_UnlockPin(PFN_CALLBACK_UnlockPin cb, void* hDev, short reserved)
{
    S().record("ui.UnlockPin " + flag(reserved));
    return runWindow([&](Entered& e, QString& err)
                     { return cb(hDev, e.at(0), e.at(1), e.at(2), err); },
                     [](unsigned long) { return false; });
}

// The initialisation windows pass the proposed label and the typed PINs;
// no result closes them but 0.
unsigned long initWindow(const char* what, PFN_CALLBACK_InitToken cb, void* hDev, const char* label,
                         short reserved)
{
    S().record(std::string(what) + " " + (label != nullptr ? label : "(null)") + " " +
               flag(reserved));
    const std::string given = label != nullptr ? label : "";
    std::vector<char> proposed(given.begin(), given.end());
    proposed.push_back('\0');
    return runWindow([&](Entered& e, QString& err)
                     { return cb(hDev, e.at(0), e.at(1), proposed.data(), err, 1); },
                     [](unsigned long) { return false; });
}

DOUBLE unsigned long TQUI_InitToken(PFN_CALLBACK_InitToken cb, void* hDev, const char* label,
                                    short reserved)
{
    return initWindow("ui.InitToken", cb, hDev, label, reserved);
}

DOUBLE unsigned long TQUI_SuperInitToken(PFN_CALLBACK_InitToken cb, void* hDev, const char* label,
                                         short reserved)
{
    return initWindow("ui.SuperInitToken", cb, hDev, label, reserved);
}

namespace
{
std::string hexOf(const char* bytes, size_t len)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < len; ++i)
    {
        snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
        out += two;
    }
    return out;
}
}  // namespace

// Reads the label (64 bytes asked, room for a terminator), then writes the
// first confirmation's text (UTF-16LE bytes) as the window does, whatever
// the callback answers; the label goes to newLabel.
DOUBLE unsigned long TQUI_ChangeDevName(PFN_CALLBACK_ChangeDevName cb, void* hDev, char* newLabel,
                                        short reserved)
{
    S().record("ui.ChangeDevName " + flag(reserved));
    char current[66];
    memset(current, 0x55, sizeof current);
    unsigned long length = 64;
    const unsigned long readRc = cb(hDev, current, &length, 0);
    S().record("ui.LabelRead " + std::to_string(readRc) + " " +
               hexOf(current, readRc == 0 && length <= 64 ? length + 1 : 0));
    std::vector<std::string> texts;
    if (!nextConfirm(&texts) || texts.empty())
        return TQ_ERROR_FAILED;
    std::vector<char> label(texts[0].begin(), texts[0].end());
    unsigned long len = static_cast<unsigned long>(label.size());
    const unsigned long rc = cb(hDev, label.data(), &len, 1);
    if (newLabel != nullptr)
        memcpy(newLabel, label.data(), label.size());
    return rc;
}

// The four texts the callback fills, as the window reads them.
DOUBLE unsigned long TQUI_ShowDevInfo(PFN_CALLBACK_GetDevInfo cb, void* hDev, short reserved)
{
    char t[4][260];
    memset(t, 0, sizeof t);
    const unsigned long rc = cb(hDev, t[0], t[1], t[2], t[3]);
    size_t labelLen = 64;
    while (labelLen > 0 && t[0][labelLen - 1] == 0)
        --labelLen;
    S().record("ui.ShowDevInfo " + flag(reserved) + " " + std::to_string(rc) + " " +
               hexOf(t[0], labelLen) + " " + t[1] + " " + t[2] + " " + t[3]);
    return 0;
}

DOUBLE unsigned long TQUI_WaitKeyPressEvent(PFN_CALLBACK_WaitKeyPressEvent cb, void* hDev,
                                            void* hTrans, unsigned long seconds, unsigned char* out,
                                            unsigned long* outLen, short topMost)
{
    S().record("ui.Wait " + std::to_string(seconds) + " " + flag(topMost) + " " +
               (outLen != nullptr ? std::to_string(*outLen) : "(null)"));
    std::atomic<bool> done{false};
    unsigned long result = 0;
    std::thread worker(
        [&]
        {
            result = cb(hDev, hTrans, nullptr, out, outLen);
            done = true;
        });
    while (!done)
    {
        if (QCoreApplication::instance() != nullptr &&
            QCoreApplication::instance()->thread() == QThread::currentThread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    worker.join();
    return result;
}

DOUBLE unsigned long TQUI_MessageBox(const char* text, const char* caption, unsigned int type,
                                     short topMost)
{
    S().record(std::string("ui.MessageBox ") + (text ? text : "(null)") + " " +
               (caption ? caption : "(null)") + " " + std::to_string(type) + " " + flag(topMost));
    return tqscript::State::next(S().boxAnswers, S().boxAnswer);
}

DOUBLE void TQUI_SetParentHwnd(QWidget* parent)
{
    char text[64];
    snprintf(text, sizeof text, "ui.SetParentHwnd %p", static_cast<void*>(parent));
    S().record(text);
}
