// Helpers of the dialog-library tests: a GoogleTest main inside a
// QApplication, acting on a modal window from inside its own event loop, and
// the staged libTQUI bound by name.
#ifndef TQ_UI_TEST_SUPPORT_H
#define TQ_UI_TEST_SUPPORT_H

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "TQResultCodes.h"
#include "TQUIApi.h"
#include "TestFiles.h"
#include "tq_paths.h"

QT_BEGIN_NAMESPACE
class QLineEdit;
QT_END_NAMESPACE

namespace tqtest
{
// Qt wants a private runtime folder; each test program gets its own.
inline std::string makeRuntimeDir()
{
    char dir[] = "/tmp/tq-ui-test-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return std::string();
    setenv("XDG_RUNTIME_DIR", dir, 1);
    return dir;
}

// main() of a test program whose tests need a QApplication (the platform is
// the environment's QT_QPA_PLATFORM).
inline int runInQApplication(int argc, char** argv)
{
    const std::string runtime = makeRuntimeDir();
    int rc = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    if (!runtime.empty())
        rmdir(runtime.c_str());
    return rc;
}

// Runs action on the next modal window once it is visible, from the event
// loop that shows it. After timeoutMs without one, every top-level window is
// closed so that the caller's exec() returns and its check fails.
inline void onNextModal(std::function<void(QWidget*)> action, int timeoutMs = 5000)
{
    auto* timer = new QTimer();
    auto* clock = new QElapsedTimer();
    clock->start();
    QObject::connect(timer, &QTimer::timeout,
                     [timer, clock, action, timeoutMs]
                     {
                         QWidget* modal = QApplication::activeModalWidget();
                         const bool ready = modal != nullptr && modal->isVisible();
                         if (!ready && clock->elapsed() < timeoutMs)
                             return;
                         timer->stop();
                         timer->deleteLater();
                         delete clock;
                         if (ready)
                             action(modal);
                         else
                         {
                             ADD_FAILURE() << "no modal window within " << timeoutMs << " ms";
                             for (QWidget* w : QApplication::topLevelWidgets())
                                 w->close();
                         }
                     });
    timer->start(5);
}

// The UTF-16LE bytes of text, as the key keeps its label.
inline std::string utf16le(const QString& text)
{
    std::string bytes;
    for (QChar c : text)
    {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    return bytes;
}

// Holds a fake worker callback until the test releases it with the result it
// is to return. A gate never released opens after timeoutMs with failure, so
// that a broken test ends instead of hanging.
class Gate
{
public:
    explicit Gate(unsigned long failure = 0xDEADu) : m_result(failure) {}

    void release(unsigned long result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_open = true;
        m_changed.notify_all();
    }

    // On the worker: blocks until released; the result to return.
    unsigned long wait(int timeoutMs = 15000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return m_open; }))
            m_timedOut = true;
        return m_result;
    }

    bool timedOut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timedOut;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_timedOut = false;
    unsigned long m_result;
};

// Ends the modal dialog still open after timeoutMs, with a failure: a window
// that its worker fails to close must not hang the test.
class Watchdog
{
public:
    explicit Watchdog(int timeoutMs = 8000)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout,
                         []
                         {
                             auto* dialog =
                                 qobject_cast<QDialog*>(QApplication::activeModalWidget());
                             ADD_FAILURE() << "a window is still open";
                             if (dialog != nullptr)
                                 dialog->done(0);
                         });
        m_timer.start(timeoutMs);
    }

private:
    QTimer m_timer;
};

// Runs action once, on the GUI thread, when a window of the class className
// is shown: inside show(), before the modal loop that shows it runs, so
// nothing that loop delivers has reached the window yet.
class ShowHook : public QObject
{
public:
    ShowHook(const char* className, std::function<void(QWidget*)> action)
        : m_className(className), m_action(std::move(action))
    {
        qApp->installEventFilter(this);
    }
    ~ShowHook() override { qApp->removeEventFilter(this); }

    QWidget* window() const { return m_window.data(); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Show && !m_fired && object->isWidgetType() &&
            m_className == object->metaObject()->className())
        {
            m_fired = true;
            m_window = static_cast<QWidget*>(object);
            m_action(m_window.data());
        }
        return false;
    }

private:
    std::string m_className;
    std::function<void(QWidget*)> m_action;
    bool m_fired = false;
    QPointer<QWidget> m_window;
};

// The staged Language.ini names code (plain UTF-8 with its signature, as
// installed); the file's first content comes back when the guard goes.
class StagedLanguage
{
public:
    StagedLanguage() : m_saved(readFile(TQ_PATH_LANGUAGE_INI)) {}
    StagedLanguage(const StagedLanguage&) = delete;
    StagedLanguage& operator=(const StagedLanguage&) = delete;
    ~StagedLanguage() { writeFile(TQ_PATH_LANGUAGE_INI, m_saved); }

    void set(const std::string& code)
    {
        writeFile(TQ_PATH_LANGUAGE_INI,
                  "\xEF\xBB\xBF[LanguageDefaultSetting]\nlanguage = " + code + "\n");
    }

private:
    std::string m_saved;
};

// A test root's runtime for the dialogs: English chosen, the built libTQUtil
// and the three languages' .qm files from qmDir in their places.
inline void placeRootRuntime(const char* utilLibrary, const std::string& qmDir)
{
    writeFile(TQ_PATH_LANGUAGE_INI, "\xEF\xBB\xBF[LanguageDefaultSetting]\nlanguage = 1033\n");
    writeFile(TQ_PATH_LIB_TQUTIL, readFile(utilLibrary));
    for (const char* code : {"2052", "1028", "1033"})
        writeFile(std::string(TQ_PATH_LANGUAGE_DIR) + code + ".qm",
                  readFile(qmDir + "/" + code + ".qm"));
}

// libTQUI as the interaction flows bind it, plus the names they do not bind.
struct StagedTQUI
{
    void* handle = nullptr;
#define TQ_UI_POINTER_(name) PFN_##name name = nullptr;
    TQUI_LOADER_NAMES(TQ_UI_POINTER_)
#undef TQ_UI_POINTER_
    void (*RedrawEdit)(QLineEdit*, const char*) = nullptr;
    void (*ModifyPositon)(int&, int&, QRect) = nullptr;
    PFN_load_iconvdylib load_iconvdylib = nullptr;
    PFN_free_iconvdylib free_iconvdylib = nullptr;

    static constexpr const char* kRedrawEditName = "_Z15TQUI_RedrawEditP9QLineEditPKc";
    static constexpr const char* kModifyPositonName = "_Z18TQUI_ModifyPositonRiS_5QRect";

    // Opens the file and binds every name; the first missing name in why.
    bool open(const char* path, std::string* why)
    {
        handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr)
        {
            const char* e = dlerror();
            *why = e ? e : "dlopen failed";
            return false;
        }
#define TQ_UI_BIND_(name)                                      \
    name = reinterpret_cast<PFN_##name>(dlsym(handle, #name)); \
    if (name == nullptr)                                       \
    {                                                          \
        *why = "missing " #name;                               \
        return false;                                          \
    }
        TQUI_LOADER_NAMES(TQ_UI_BIND_)
        TQ_UI_BIND_(load_iconvdylib)
        TQ_UI_BIND_(free_iconvdylib)
#undef TQ_UI_BIND_
        RedrawEdit =
            reinterpret_cast<void (*)(QLineEdit*, const char*)>(dlsym(handle, kRedrawEditName));
        ModifyPositon =
            reinterpret_cast<void (*)(int&, int&, QRect)>(dlsym(handle, kModifyPositonName));
        if (RedrawEdit == nullptr || ModifyPositon == nullptr)
        {
            *why = "missing a decorated name";
            return false;
        }
        return true;
    }
};
}  // namespace tqtest

#endif
