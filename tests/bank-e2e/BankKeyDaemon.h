// The key daemon for the bank's browser tests: the staged kfbdaemon over the
// private PC/SC daemon, which makes the kernel's segments and the slot table
// and follows the keys on USB. Start returns once it has published the keys.
#ifndef TQ_BANK_KEY_DAEMON_H
#define TQ_BANK_KEY_DAEMON_H

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "DaemonE2e.h"
#include "tq_paths.h"

namespace tqtest
{
class BankKeyDaemon
{
public:
    ~BankKeyDaemon() { Stop(); }
    // True once the daemon has published the number of keys.
    bool Start(int keys = 1)
    {
        Clean();
        m_daemon.reset(new dtest::Daemon);
        if (!m_daemon->Start())
            return false;
        return dtest::waitFor([keys] { return dtest::presentCount() == keys; }, 30000);
    }
    // Ended as an operator would (SIGINT), killed if it does not end; what it
    // leaves behind goes.
    void Stop()
    {
        if (m_daemon && m_daemon->Running())
        {
            long took = 0;
            if (m_daemon->Signal(SIGINT, 10000, &took) == -1)
                m_daemon->Kill();
        }
        m_daemon.reset();
        Clean();
    }
    bool Running() { return m_daemon && m_daemon->Running(); }
    std::string Output() const { return m_daemon ? m_daemon->Output() : ""; }

private:
    static void Clean()
    {
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
    }
    std::unique_ptr<dtest::Daemon> m_daemon;
};
}  // namespace tqtest

#endif
