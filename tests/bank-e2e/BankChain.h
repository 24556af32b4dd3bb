// What a browser suite runs over the private daemon's keys, stopped in the
// opposite order of its start: the staged key daemon, a writer process bound
// to the staged kernel (it writes keys as the key manager does) and the
// browser with the host. The keys and the private daemon stay the suite's.
#ifndef TQ_BANK_CHAIN_H
#define TQ_BANK_CHAIN_H

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "BankBrowser.h"
#include "BankKeyDaemon.h"
#include "BankKeyWriter.h"
#include "tq_paths.h"

namespace tqtest
{
struct BankChain
{
    BankKeyDaemon* daemon = nullptr;
    ktest::Worker* writer = nullptr;
    BankBrowser* browser = nullptr;

    // The daemon, once it has published the number of keys.
    ::testing::AssertionResult StartDaemon(int keys = 1)
    {
        daemon = new BankKeyDaemon;
        if (daemon->Start(keys))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << daemon->Output();
    }
    ::testing::AssertionResult StartWriter()
    {
        writer = new ktest::Worker(bankkeys::WriterWork);
        const std::string bound = writer->Ask("bind");
        if (bound == "1")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the writer's bind: " << bound;
    }
    // The browser with its profile in the folder, and the host it starts.
    ::testing::AssertionResult StartBrowser(const std::string& folder)
    {
        browser = new BankBrowser(folder, TQ_PATH_BIN_DIR "kfbhost");
        mkdir(folder.c_str(), 0755);
        if (browser->Start())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << browser->Log();
    }
    void Stop()
    {
        delete browser;
        browser = nullptr;
        if (writer != nullptr)
            writer->Ask("close");
        delete writer;
        writer = nullptr;
        delete daemon;
        daemon = nullptr;
    }
};
}  // namespace tqtest

#endif
