#include "PcscClient.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "PlatformApi.h"
#include "TQLog.h"
#include "tq_paths.h"

extern char** environ;

namespace
{
const char kClientLibrary[] = "libpcsclite.so.1";
const char kSocketVariable[] = "PCSCLITE_CSOCK_NAME";

class PrivateClient
{
public:
    PrivateClient() { bind(); }

    ~PrivateClient()
    {
        // Frees the namespace, so that reloading the device library does not
        // use up the process's link-map namespaces.
        if (m_hLib != nullptr)
            dlclose(m_hLib);
        if (m_hLibc != nullptr)
            dlclose(m_hLibc);
    }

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

const TQPcscDaemonStart kDefaultStart = {TQ_PATH_PCSCD_BN, 50, 100};
}  // namespace

const TQPcscDaemonStart* TQPcscDefaultStart()
{
    return &kDefaultStart;
}

const TQPcscApi* TQPcscPrivateApi()
{
    static PrivateClient client;
    return client.api();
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        // A host that reaps its children itself leaves nothing to wait for.
        if (errno != EINTR)
            break;
    }
    return true;
}

LONG TQPcscEstablish(const TQPcscApi* api, const TQPcscDaemonStart* start, SCARDCONTEXT* context)
{
    if (api == nullptr)
        return SCARD_E_NO_SERVICE;
    if (context == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *context = 0;
    LONG rv = api->EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context);
    if (rv != SCARD_E_NO_SERVICE || start == nullptr)
        return rv;

    TQPcscRunDaemonStart(start->szProgram);
    for (unsigned int i = 0; i < start->uChecks; ++i)
    {
        rv = api->EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context);
        syslog(LOG_DEBUG, "SCardcheckdaemon,rv=0x%lx", static_cast<unsigned long>(rv));
        if (rv != SCARD_E_NO_SERVICE)
            break;
        Sleep(start->uIntervalMs);
    }
    return rv;
}
