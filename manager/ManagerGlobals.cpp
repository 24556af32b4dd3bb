/*
 * Defines the shared pointers and locks, and guards the status key so that threads exchange whole
 * copies of it.
 */
#include "ManagerGlobals.h"

MainWindow* g_pMainDlg = nullptr;
MainWindow* g_hWnd = nullptr;
uint64_t g_dwIniForceModifyPin = 0;

std::mutex g_mutexEnumDevice;
std::mutex g_mutexChangeDevice;
std::mutex g_mutexDeviceEvent;
std::mutex g_mutexDeviceCombox;

namespace
{
std::mutex& statusLock()
{
    // Built on first use, so a caller during static initialisation still finds a ready lock.
    static std::mutex lock;
    return lock;
}

QString& statusKey()
{
    static QString key;
    return key;
}
}  // namespace

QString getStatusLangDescript()
{
    std::lock_guard<std::mutex> hold(statusLock());
    return statusKey();
}

void setStatusLangDescript(const QString& key)
{
    std::lock_guard<std::mutex> hold(statusLock());
    statusKey() = key;
}
