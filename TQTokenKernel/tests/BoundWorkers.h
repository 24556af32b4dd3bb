// The bound-worker fixture of the tests over a root of their own (the
// settings and names of KernelTestRoot.h); KernelWorker.h alone serves tests
// without such a root.
#ifndef TQ_BOUND_WORKERS_H
#define TQ_BOUND_WORKERS_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KernelTestRoot.h"
#include "KernelWorker.h"

namespace ktest
{
// A test of worker processes bound as modules: the root's segment and lock
// names are removed before and after, and Config.ini holds the given settings.
class BoundWorkers : public ::testing::Test
{
protected:
    BoundWorkers(std::function<std::string(const std::string&)> handler, std::string settings)
        : m_handler(std::move(handler)), m_settings(std::move(settings))
    {
    }
    void SetUp() override
    {
        removeNames();
        writeConfig(m_settings);
    }
    void TearDown() override
    {
        m_workers.clear();
        removeNames();
    }
    // A worker bound as the module; the test fails when the start does not answer 0.
    Worker& bound(unsigned long module) { return boundAs(static_cast<uid_t>(-1), module); }
    // The same as another user (the test runs as root).
    Worker& boundAs(uid_t uid, unsigned long module)
    {
        m_workers.emplace_back(new Worker(m_handler, uid));
        Worker& w = *m_workers.back();
        EXPECT_EQ(w.Ask("init " + std::to_string(module)), "0") << "module " << module;
        return w;
    }
    std::vector<std::unique_ptr<Worker>> m_workers;

private:
    std::function<std::string(const std::string&)> m_handler;
    std::string m_settings;
};
}  // namespace ktest

#endif
