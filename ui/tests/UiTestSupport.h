// Helpers of the dialog-library tests: a GoogleTest main inside a
// QApplication, acting on a modal window from inside its own event loop, and
// the staged libTQUI bound by name.
#ifndef TQ_UI_TEST_SUPPORT_H
#define TQ_UI_TEST_SUPPORT_H

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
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
