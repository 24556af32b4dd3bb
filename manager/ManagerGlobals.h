// The key manager's process-wide values: the main window as the signal
// actions, the pages and the threads reach it, the forced PIN-change setting,
// the status key and the locks of the device box and the device threads.
#ifndef TQ_MANAGER_GLOBALS_H
#define TQ_MANAGER_GLOBALS_H

#include <cstdint>
#include <mutex>

#include <QString>

class MainWindow;

// Status keys (translated in the context "QObject").
#define TQ_STATUS_FOUND_DEV     "Enum_FoundDev"
#define TQ_STATUS_NOT_FOUND_DEV "Enum_NotFoundDev"
#define TQ_STATUS_CONNECT_ERROR "ConnectDevError"

// Set once initialisation has succeeded; the signal actions act on it.
extern MainWindow* g_pMainDlg;
// Set by the window's constructor: the pages, the threads and the flows'
// dialogs (as their parent) use it.
extern MainWindow* g_hWnd;
// [TQTokenInfo] ForcedModifyPIN of Config.ini.
extern uint64_t g_dwIniForceModifyPin;

// The status key, read and written by several threads under a lock of its own.
QString getStatusLangDescript();
void setStatusLangDescript(const QString& key);

// The update threads run one at a time, so do the device selections; the
// certificate list refresh is serialised; every read or change of the device
// box holds its lock (GUI thread only, never across anything that runs an
// event loop).
extern std::mutex g_mutexEnumDevice;
extern std::mutex g_mutexChangeDevice;
extern std::mutex g_mutexDeviceEvent;
extern std::mutex g_mutexDeviceCombox;

#endif
