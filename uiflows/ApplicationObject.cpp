#include "ApplicationObject.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include <QApplication>
#include <QThread>

#include "TQLog.h"

namespace tqflows
{
namespace
{
const unsigned long kLogLevel = 0x4000;

// Whether the X server that Qt's xcb platform would use accepts a
// connection. libxcb is what that platform links, so a host without it has
// no such display either.
bool xDisplayOpens()
{
    void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (xcb == nullptr)
        return false;
    typedef void* (*Connect)(const char*, int*);
    typedef int (*HasError)(void*);
    typedef void (*Disconnect)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool opens = false;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr)
    {
        void* connection = connect(nullptr, nullptr);
        // xcb_connect always returns an object, an error object when it failed.
        opens = connection != nullptr && hasError(connection) == 0;
        if (connection != nullptr)
            disconnect(connection);
    }
    dlclose(xcb);
    return opens;
}

// Qt takes the platform from QT_QPA_PLATFORM (a ';' list tried in order,
// each name possibly followed by ':' and options), else xcb. A platform the
// host names other than xcb is its own choice and taken as given; xcb needs
// its X server.
bool displayAvailable()
{
    const char* setting = getenv("QT_QPA_PLATFORM");
    std::string list = setting != nullptr ? setting : "";
    if (list.empty())
        list = "xcb";
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(start, end - start);
        name = name.substr(0, name.find(':'));
        if (!name.empty() && (name != "xcb" || xDisplayOpens()))
            return true;
        start = end + 1;
    }
    return false;
}

// Qt keeps a reference to the count for the application's life.
int g_applicationArgc = 0;

QApplication* makeApplication()
{
    static QApplication* application = []
    {
        TQ_LOG(kLogLevel, "Create QApplication");
        static QApplication made(g_applicationArgc, nullptr);
        return &made;
    }();
    return application;
}
}  // namespace

bool onApplicationThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return qobject_cast<QApplication*>(app) != nullptr && app->thread() == QThread::currentThread();
}

bool ensureApplication()
{
    if (QCoreApplication::instance() != nullptr)
        return onApplicationThread();
    if (!displayAvailable())
    {
        TQ_LOG(kLogLevel, "no display for a QApplication: no dialog");
        return false;
    }
    return makeApplication()->thread() == QThread::currentThread();
}
}  // namespace tqflows
