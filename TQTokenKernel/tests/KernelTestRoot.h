// The test's own root: its Config.ini, the names of its segments and lock
// files, and their removal.
#ifndef TQ_KERNEL_TEST_ROOT_H
#define TQ_KERNEL_TEST_ROOT_H

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "TQLockPath.h"
#include "CTQDevice.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace ktest
{
inline std::string simpleName(const std::string& csp)
{
    std::string s;
    for (char c : csp)
    {
        char u = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (u != ' ' && u != '.')
            s.push_back(u);
    }
    return s;
}

inline std::string kernelShmName()
{
    return simpleName(TQ_TEST_CSP_NAME) + "CSPX86";
}

inline std::string sessionShmName()
{
    return simpleName(TQ_TEST_CSP_NAME) + "CSPX86SESSIONKEY_SHARED_MEMORY";
}

// The PIN table of a user.
inline std::string pinTableName(uid_t uid)
{
    return kernelShmName() + "PIN" + std::to_string(uid);
}

inline std::string shmLockName()
{
    return simpleName(TQ_TEST_CSP_NAME) + "TKSHMLOCK";
}

inline bool shmExists(const std::string& name)
{
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

inline void removeNames()
{
    shm_unlink(kernelShmName().c_str());
    shm_unlink(sessionShmName().c_str());
    unlink(TQNamedLockPath(shmLockName()).c_str());
    // The PIN tables of every user (a killed process leaves its user's).
    const std::string prefix = kernelShmName() + "PIN";
    if (DIR* dir = opendir("/dev/shm"))
    {
        while (struct dirent* e = readdir(dir))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                shm_unlink(e->d_name);
        closedir(dir);
    }
}

// A Config.ini (UTF-8 with signature) naming the test's CSP name, then the
// given settings text.
inline void writeConfig(const std::string& settings, bool withCspName = true)
{
    std::string text = "\xEF\xBB\xBF";
    if (withCspName)
        text += "[TQTokenInfo]\nCSPName = " TQ_TEST_CSP_NAME "\n";
    text += settings;
    tqtest::writeFile(TQ_PATH_CONFIG_FILE, text);
}

// Sixteen distinct seed texts and ten purpose texts.
inline std::string seed(int i)
{
    return "seed-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i), 'x');
}

inline std::string purpose(int i)
{
    return "/P" + std::to_string(i);
}

inline std::string keyMakerSection()
{
    std::string s = "[KeyMaker]\nSerialPrefix = TQTS\nRandomPersonalization = 0123456789\n";
    for (int i = 0; i < 16; ++i)
        s += "DerivationSeed" + std::to_string(i) + " = " + seed(i) + "\n";
    for (int i = 1; i <= 10; ++i)
        s += "PurposeText" + std::to_string(i) + " = " + purpose(i) + "\n";
    return s;
}

// Runs the one test of the filter in a fresh process of this program, with
// KTEST_PROBE set to arg; its exit code (-1 when it did not end normally).
inline int runProbe(const std::string& filter, const std::string& arg)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        setenv("KTEST_PROBE", arg.c_str(), 1);
        std::string f = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "probe", f.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline const char* probeArg()
{
    return getenv("KTEST_PROBE");
}

// A device object with a given attribute record; it talks to nothing.
class FakeDevice : public CTQDevice
{
public:
    explicit FakeDevice(const std::string& attr = std::string()) { SetAttr(attr); }
    void SetAttr(const std::string& attr)
    {
        memset(m_bAttr, 0, sizeof m_bAttr);
        size_t n = attr.size() < sizeof m_bAttr ? attr.size() : sizeof m_bAttr;
        memcpy(m_bAttr, attr.data(), n);
        m_ulAttrLen = n;
    }
    unsigned long TQOpenDevice(const char*) override { return 0; }
    unsigned long TQCloseDevice() override { return 0; }
    unsigned long TQTransmitAPDU(const unsigned char*, unsigned long, unsigned char*,
                                 unsigned long*) override
    {
        return 0x10000008;
    }
    unsigned long TQResetDevice(unsigned char*, unsigned long*) override { return 0; }
    unsigned long TQEnumDevice(const char* const*, unsigned long, char (*)[TQ_DEV_NAME_LEN],
                               unsigned long*) override
    {
        return 0;
    }
};
}  // namespace ktest

#endif
