// The key chosen in the main window's device box, opened for one action of a
// page and closed when the action ends.
#ifndef TQ_DEVICE_BOX_KEY_H
#define TQ_DEVICE_BOX_KEY_H

#include "LoadTQToken.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"

class OpenKey
{
public:
    OpenKey()
    {
        if (g_hWnd != nullptr)
            g_hWnd->getDeviceHandleByCombox(&m_h);
    }
    ~OpenKey()
    {
        if (m_h != nullptr)
            TQToken_CloseDevice(m_h);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    void* handle() const { return m_h; }

private:
    void* m_h = nullptr;
};

#endif
