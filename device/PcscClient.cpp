#include "PcscClient.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "PlatformApi.h"
#include "TQDeadline.h"
#include "TQLasting.h"
#include "TQLog.h"
#include "tq_paths.h"

extern char** environ;

namespace
{
const char kClientLibrary[] = "libpcsclite.so.1";
const char kSocketVariable[] = "PCSCLITE_CSOCK_NAME";

// Made once per process: the device library is never unloaded (it is linked
// with -z nodelete), because every copy of the client takes a link-map
// namespace and static TLS of its own, and a process has few of either. The
// copy stays until the process ends.
class PrivateClient
{
public:
    PrivateClient() { bind(); }

    const TQPcscApi* api() const { return m_bBound ? &m_api : nullptr; }

private:
    template <typename T>
    bool sym(T& slot, const char* name)
    {
        slot = reinterpret_cast<T>(dlsym(m_hLib, name));
        if (slot == nullptr)
            TQ_LOG(1, "private PC/SC client lacks %s", name);
        return slot != nullptr;
    }

    void bind()
    {
        m_hLib = dlmopen(LM_ID_NEWLM, kClientLibrary, RTLD_NOW | RTLD_LOCAL);
        if (m_hLib == nullptr)
        {
            const char* why = dlerror();
            TQ_LOG(1, "dlmopen %s failed: %s", kClientLibrary, why ? why : "");
            return;
        }
        Lmid_t lmid = 0;
        if (dlinfo(m_hLib, RTLD_DI_LMID, &lmid) != 0)
            return;
        // The namespace's own C library holds the environment its copy reads.
        m_hLibc = dlmopen(lmid, "libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        char*** pEnviron = m_hLibc ? reinterpret_cast<char***>(dlsym(m_hLibc, "environ")) : nullptr;
        if (pEnviron == nullptr)
        {
            TQ_LOG(1, "private PC/SC client: no environment of its own");
            return;
        }
        const size_t nameLen = sizeof kSocketVariable - 1;
        for (char** e = environ; e && *e; ++e)
        {
            if (strncmp(*e, kSocketVariable, nameLen) == 0 && (*e)[nameLen] == '=')
                continue;
            m_env.emplace_back(*e);
        }
        m_env.push_back(std::string(kSocketVariable) + "=" + TQ_PATH_PCSC_SOCKET);
        for (std::string& s : m_env)
            m_envp.push_back(&s[0]);
        m_envp.push_back(nullptr);
        // Set before the copy's first call: it reads the name only once.
        *pEnviron = m_envp.data();

        bool ok = sym(m_api.EstablishContext, "SCardEstablishContext");
        ok = sym(m_api.ReleaseContext, "SCardReleaseContext") && ok;
        ok = sym(m_api.IsValidContext, "SCardIsValidContext") && ok;
        ok = sym(m_api.ListReaders, "SCardListReaders") && ok;
        ok = sym(m_api.GetStatusChange, "SCardGetStatusChange") && ok;
        ok = sym(m_api.Connect, "SCardConnect") && ok;
        ok = sym(m_api.Reconnect, "SCardReconnect") && ok;
        ok = sym(m_api.Disconnect, "SCardDisconnect") && ok;
        ok = sym(m_api.BeginTransaction, "SCardBeginTransaction") && ok;
        ok = sym(m_api.EndTransaction, "SCardEndTransaction") && ok;
        ok = sym(m_api.Transmit, "SCardTransmit") && ok;
        ok = sym(m_api.GetAttrib, "SCardGetAttrib") && ok;
        m_bBound = ok;
    }

    void* m_hLib = nullptr;
    void* m_hLibc = nullptr;
    bool m_bBound = false;
    TQPcscApi m_api{};
    std::vector<std::string> m_env;
    std::vector<char*> m_envp;
};

// Above the launcher's own wait for its lock (5 s) and its start.
const unsigned long kLauncherWaitMs = 15000;

const TQPcscDaemonStart kDefaultStart = {TQ_PATH_PCSCD_BN, 50, 100, TQ_PATH_PCSC_SOCKET};

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// Every folder from the root down to the socket's must belong to root or to
// this user and be open to writing by others only when sticky; the socket's
// own folder, also to its group only when sticky. Symbolic links on the way
// must belong to root or to this user too.
bool soundFolder(const std::string& folder, std::string& why)
{
    for (size_t at = 1; at <= folder.size(); ++at)
    {
        if (at != folder.size() && folder[at] != '/')
            continue;
        std::string part = folder.substr(0, at);
        struct stat st;
        if (lstat(part.c_str(), &st) != 0)
        {
            why = part + ": " + strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode) && trustedOwner(st.st_uid))
            continue;
        const mode_t others = (at == folder.size()) ? (S_IWGRP | S_IWOTH) : S_IWOTH;
        if (!S_ISDIR(st.st_mode) || !trustedOwner(st.st_uid) ||
            ((st.st_mode & others) != 0 && (st.st_mode & S_ISVTX) == 0))
        {
            why = part + " may be changed by user " + std::to_string(st.st_uid) + " or others";
            return false;
        }
    }
    return true;
}

LONG refused(const char* szPath, const std::string& why)
{
    syslog(LOG_WARNING, "private PC/SC socket %s refused: %s", szPath, why.c_str());
    TQ_LOG(1, "private PC/SC socket %s refused: %s", szPath, why.c_str());
    return SCARD_E_NO_ACCESS;
}
}  // namespace

TQPcscSocketState TQPcscCheckSocket(const char* szPath)
{
    std::string why;
    return TQPcscCheckSocket(szPath, why);
}

TQPcscSocketState TQPcscCheckSocket(const char* szPath, std::string& why)
{
    if (szPath == nullptr || szPath[0] != '/')
    {
        why = "not an absolute path";
        return TQ_PCSC_SOCKET_REFUSED;
    }
    std::string folder = szPath;
    folder.erase(folder.find_last_of('/'));
    if (folder.empty())
        folder = "/";
    if (!soundFolder(folder, why))
        return TQ_PCSC_SOCKET_REFUSED;
    struct stat st;
    if (lstat(szPath, &st) != 0)
    {
        if (errno == ENOENT)
            return TQ_PCSC_SOCKET_ABSENT;
        why = strerror(errno);
        return TQ_PCSC_SOCKET_REFUSED;
    }
    if (!S_ISSOCK(st.st_mode))
    {
        why = "not a socket";
        return TQ_PCSC_SOCKET_REFUSED;
    }
    if (!trustedOwner(st.st_uid))
    {
        why = "it belongs to user " + std::to_string(st.st_uid) +
              ", whose daemon serves that user only";
        return TQ_PCSC_SOCKET_FOREIGN;
    }
    return TQ_PCSC_SOCKET_TRUSTED;
}

const TQPcscDaemonStart* TQPcscDefaultStart()
{
    return &kDefaultStart;
}

const TQPcscApi* TQPcscPrivateApi()
{
    // Never destroyed: the copy's environment is the client's own, and a
    // device closed while the process exits still disconnects through it.
    static TQLasting<PrivateClient> client;
    return client->api();
}

bool TQPcscRunDaemonStart(const char* szProgram)
{
    if (szProgram == nullptr)
        return false;
    // Everything the child needs is made before the fork: after it, in a
    // process with other threads, only async-signal-safe calls may run.
    char arg0[] = "pcscd_bn";
    char arg1[] = "-x";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = fork();
    if (pid < 0)
    {
        TQ_LOG(1, "fork for %s failed: %d", szProgram, errno);
        return false;
    }
    if (pid == 0)
    {
        // The host's blocked and ignored signals must not follow the daemon.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &dfl, nullptr);
        if (close_range(3, ~0U, 0) != 0)
        {
            long maxFd = sysconf(_SC_OPEN_MAX);
            for (long fd = 3; fd < (maxFd > 0 ? maxFd : 1024); ++fd)
                close(static_cast<int>(fd));
        }
        execv(szProgram, argv);
        _exit(127);
    }
    // The launcher waits for its lock only so long; one that does not end
    // by then (stopped, or held up by anything else) is ended.
    const struct timespec deadline = TQMonotonicAfter(kLauncherWaitMs);
    for (;;)
    {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        // A host that reaps its children itself leaves nothing to wait for.
        if (got == pid || (got < 0 && errno != EINTR))
            break;
        if (!TQTimeBefore(TQMonotonicAfter(0), deadline))
        {
            TQ_LOG(1, "%s did not end within %lu ms; ended", szProgram, kLauncherWaitMs);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            break;
        }
        Sleep(5);
    }
    return true;
}

namespace
{
// One connection attempt, only to a socket that may be trusted (a missing one
// answers as no daemon, without a connection). Before the start program has
// run, another user's socket answers as no daemon for root, whose launcher
// replaces it.
LONG tryEstablish(const TQPcscApi* api, const TQPcscDaemonStart* start, SCARDCONTEXT* context,
                  bool started)
{
    if (start != nullptr && start->szSocket != nullptr)
    {
        std::string why;
        TQPcscSocketState state = TQPcscCheckSocket(start->szSocket, why);
        if (state == TQ_PCSC_SOCKET_FOREIGN && !started && geteuid() == 0)
            return SCARD_E_NO_SERVICE;
        if (state == TQ_PCSC_SOCKET_REFUSED || state == TQ_PCSC_SOCKET_FOREIGN)
            return refused(start->szSocket, why);
        if (state == TQ_PCSC_SOCKET_ABSENT)
            return SCARD_E_NO_SERVICE;
    }
    return api->EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context);
}
}  // namespace

LONG TQPcscEstablish(const TQPcscApi* api, const TQPcscDaemonStart* start, SCARDCONTEXT* context)
{
    if (api == nullptr)
        return SCARD_E_NO_SERVICE;
    if (context == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *context = 0;
    LONG rv = tryEstablish(api, start, context, false);
    if (rv != SCARD_E_NO_SERVICE || start == nullptr)
        return rv;

    TQPcscRunDaemonStart(start->szProgram);
    for (unsigned int i = 0; i < start->uChecks; ++i)
    {
        rv = tryEstablish(api, start, context, true);
        syslog(LOG_DEBUG, "SCardcheckdaemon,rv=0x%lx", static_cast<unsigned long>(rv));
        if (rv != SCARD_E_NO_SERVICE)
            break;
        Sleep(start->uIntervalMs);
    }
    return rv;
}
