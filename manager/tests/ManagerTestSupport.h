// The test root of the key manager's offscreen tests: the real libTQUtil and
// the scripted kernel and flow doubles at the root's library paths, its
// Config.ini (a CSP name of the test program's own), Language.ini, the
// translation files, the picture and the help pages; the slot table made by
// a probe process as the key daemon makes it; and the root's kfbukey run as a
// process of its own.
#ifndef TQ_MANAGER_TEST_SUPPORT_H
#define TQ_MANAGER_TEST_SUPPORT_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "TestHex.h"
#include "tq_paths.h"

namespace mtest
{
const std::string kBom = "\xEF\xBB\xBF";

inline long nowMs()
{
    using namespace std::chrono;
    return static_cast<long>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The CSP name of this test program: its slot table and lock are its own.
inline std::string cspName()
{
    return "tq manager test " + std::to_string(getpid());
}

// Config.ini with the program's CSP name and the extra text ("[UkeyManage]\n...").
inline void writeConfig(const std::string& tokenInfoExtra = "", const std::string& more = "")
{
    tqtest::writeFile(TQ_PATH_CONFIG_FILE, kBom + "[TQTokenInfo]\nCSPName = " + cspName() + "\n" +
                                               tokenInfoExtra + "\n" + more);
}

inline std::string languageIni(const std::string& code,
                               const std::vector<std::pair<std::string, std::string>>& languages)
{
    std::string text = kBom + "[LanguageDefaultSetting]\nlanguage = " + code + "\n\n";
    text += "[SupportLanguages]\n";
    for (const auto& l : languages)
        text += l.first + " = " + l.second + "\n";
    return text;
}

inline std::vector<std::pair<std::string, std::string>> threeLanguages()
{
    return {{"2052", "简体中文"}, {"1028", "繁體中文"}, {"1033", "English"}};
}

// Language.ini, the translation files of the three languages, the picture
// and the help pages.
inline void placeLanguageFiles(const std::string& iniText)
{
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI, iniText);
    for (const char* c : {"2052", "1028", "1033"})
    {
        tqtest::writeFile(std::string(TQ_PATH_LANGUAGE_DIR) + c + ".qm",
                          tqtest::readFile(std::string(TQ_QM_DIR) + "/" + c + ".qm"));
        const std::string help = std::string("doc/index_") + c + ".html";
        tqtest::writeFile(std::string(TQ_PATH_RESOURCE_DIR) + help,
                          tqtest::readFile(std::string(TQ_RESOURCES_SOURCE) + "/" + help));
    }
    tqtest::writeFile(TQ_PATH_DIALOG_JPG,
                      tqtest::readFile(std::string(TQ_RESOURCES_SOURCE) + "/dialog.jpg"));
}

// The root's library file becomes a link to target (or goes, target empty).
inline void placeLibrary(const std::string& path, const std::string& target)
{
    tqtest::mkdirs(tqtest::dirOf(path));
    unlink(path.c_str());
    if (!target.empty())
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }
}

#ifdef TQ_DOUBLES_DIR
// The root's libTQUtil and the doubles at the root's library paths.
inline void placeLibraries()
{
    placeLibrary(TQ_PATH_LIB_TQUTIL, TQ_UTIL_LIBRARY);
    placeLibrary(TQ_PATH_LIB_TQTOKENKERNEL, TQ_DOUBLES_DIR "/kernel/libTQTokenKernel.so");
    placeLibrary(TQ_PATH_LIB_TQUIEXTEND, TQ_DOUBLES_DIR "/flows/libTQUIExtend.so");
}
#endif

// The UTF-16LE bytes of text, in hex.
inline std::string utf16leHex(const QString& text)
{
    std::string bytes;
    for (QChar c : text)
    {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    return tqtest::toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string hexOf(const std::string& bytes)
{
    return tqtest::toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A child process with its standard input and output on pipes.
class Child
{
public:
    struct Options
    {
        std::vector<std::string> env;  // "NAME=value" added
        std::vector<int> blocked;      // signals blocked across the exec
        uid_t uid = static_cast<uid_t>(-1);
    };

    bool start(const std::vector<std::string>& argv, const Options& options)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        fflush(nullptr);
        // Blocked before the fork, so that no signal reaches the child before
        // its exec; the parent's mask is restored at once.
        sigset_t blocked, old;
        sigemptyset(&blocked);
        for (int s : options.blocked)
            sigaddset(&blocked, s);
        if (!options.blocked.empty())
            pthread_sigmask(SIG_BLOCK, &blocked, &old);
        m_pid = fork();
        if (m_pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (const std::string& e : options.env)
                putenv(const_cast<char*>(e.c_str()));
            // That user's own group only: root's groups are dropped too.
            if (options.uid != static_cast<uid_t>(-1) &&
                (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 ||
                 setuid(options.uid) != 0))
                _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        if (!options.blocked.empty())
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }
    ~Child()
    {
        if (m_pid > 0 && !m_reaped)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
    }
    pid_t pid() const { return m_pid; }

    void send(const std::string& line)
    {
        const std::string l = line + "\n";
        ssize_t ignored = write(m_in, l.data(), l.size());
        (void)ignored;
    }
    // Reads output for at most ms; everything read so far is kept in output().
    void readFor(long ms)
    {
        const long end = nowMs() + ms;
        for (long left = ms; left > 0; left = end - nowMs())
        {
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                return;
            m_output.append(buf, static_cast<size_t>(n));
        }
    }
    // The next line that begins with prefix (read for at most ms).
    std::string lineStartingWith(const std::string& prefix, long ms = 10000)
    {
        const long end = nowMs() + ms;
        for (;;)
        {
            size_t at = 0;
            while (at < m_output.size())
            {
                const size_t nl = m_output.find('\n', at);
                if (nl == std::string::npos)
                    break;
                std::string line = m_output.substr(at, nl - at);
                if (line.compare(0, prefix.size(), prefix) == 0)
                {
                    m_output.erase(0, nl + 1);
                    return line;
                }
                at = nl + 1;
            }
            const long left = end - nowMs();
            if (left <= 0)
                return std::string();
            readFor(left < 50 ? left : 50);
        }
    }
    bool outputHas(const std::string& text) const
    {
        return m_output.find(text) != std::string::npos;
    }
    const std::string& output() const { return m_output; }

    // The exit status within ms, or -1 (still running, or ended by a signal).
    int waitExit(long ms)
    {
        const long end = nowMs() + ms;
        while (nowMs() < end)
        {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_reaped = true;
                readFor(50);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status);
            }
            readFor(10);
        }
        return -1;
    }
    bool running()
    {
        int status = 0;
        if (m_reaped)
            return false;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_reaped = true;
            return false;
        }
        return true;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_output;
};

#ifdef TQ_SLOT_PROBE
// The key daemon's side of the slot table (slot_probe).
class SlotProbe
{
public:
    bool start()
    {
        if (!m_child.start({TQ_SLOT_PROBE}, {}))
            return false;
        return ask("init") == "= init 0";
    }
    ~SlotProbe()
    {
        if (m_child.pid() > 0)
        {
            ask("destroy");
            m_child.send("quit");
            m_child.waitExit(2000);
        }
    }
    std::string ask(const std::string& command)
    {
        m_child.send(command);
        return m_child.lineStartingWith("= ");
    }
    // A present key: its device name, serial bytes (16 at most), UTF-16 label
    // bytes and token flags; then the "added" event unless quiet.
    void add(int slot, const std::string& name, const std::string& serial,
             const std::string& labelBytes, uint64_t flags = 0x40C, bool event = true)
    {
        char f[32];
        snprintf(f, sizeof f, "%llx", static_cast<unsigned long long>(flags));
        ASSERT_EQ(ask("add " + std::to_string(slot) + " " + hexOf(name) + " " + hexOf(serial) +
                      " " + hexOf(labelBytes) + " " + f),
                  "= add 0");
        if (event)
        {
            ASSERT_EQ(ask("event 2 " + std::to_string(slot)), "= event 0");
        }
    }
    void remove(int slot) { ASSERT_EQ(ask("event 3 " + std::to_string(slot)), "= event 0"); }
    // The pids of the records in use.
    std::vector<long> records()
    {
        std::istringstream in(ask("records").substr(9));
        std::vector<long> pids;
        for (long p; in >> p;)
            pids.push_back(p);
        return pids;
    }

private:
    Child m_child;
};
#endif

// The label as the simulated key has it: "KEYSIM <unit>" in UTF-16LE.
inline std::string labelBytes(const QString& text)
{
    std::string bytes;
    for (QChar c : text)
    {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    return bytes;
}

// Processes events until done() holds or ms have passed.
inline bool waitUntil(const std::function<bool()>& done, long ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done())
    {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}
}  // namespace mtest

#endif
