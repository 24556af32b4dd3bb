// The key daemon's part for the bank's browser tests until kfbdaemon is
// staged: the kernel's segments, made by the kernel bound as module 1 in a
// worker process of its own. The one place to switch to the key daemon.
#ifndef TQ_BANK_KEY_DAEMON_H
#define TQ_BANK_KEY_DAEMON_H

#include <memory>
#include <string>

#include "KernelWorker.h"
#include "LoadTQToken.h"

namespace tqtest
{
class BankKeyDaemon
{
public:
    ~BankKeyDaemon() { Stop(); }
    bool Start()
    {
        m_worker.reset(new ktest::Worker(Work));
        return m_worker->Ask("bind") == "1";
    }
    void Stop()
    {
        if (m_worker)
            m_worker->Ask("unbind");
        m_worker.reset();
    }

private:
    static std::string Work(const std::string& line)
    {
        if (line == "bind")
            return std::to_string(LoadTQTokenLib(1));
        if (line == "unbind")
            return std::to_string(FreeTQTokenLib(1));
        return "?";
    }
    std::unique_ptr<ktest::Worker> m_worker;
};
}  // namespace tqtest

#endif
