/*
 * Names a process by its pid, start and users as /proc tells them, and holds it through a pidfd
 * where the kernel has one. Opening a handle takes the pidfd first, reads the name next and then
 * probes the pidfd, so that both stand for one process. Later checks and signals go through that
 * descriptor, or compare the start again when there is none.
 */
#include "ProcessIdentity.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ProcessStart.h"

namespace
{
// The real and effective user of the "Uid:" line of /proc/<pid>/status.
bool readOwner(pid_t pid, uid_t* uid, uid_t* euid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr)
    {
        // A line "Uid: 1000 0 0 0" gives real 1000 and effective 0: strtoul skips the blanks
        // before each number.
        if (strncmp(line, "Uid:", 4) != 0)
            continue;
        char* end = nullptr;
        const unsigned long real = strtoul(line + 4, &end, 10);
        const char* next = end;
        const unsigned long effective = strtoul(next, &end, 10);
        // Without a second number strtoul leaves end at next, and the read counts as failed.
        found = end != next;
        *uid = static_cast<uid_t>(real);
        *euid = static_cast<uid_t>(effective);
    }
    fclose(f);
    return found;
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    // The same errno as from a kernel that lacks the call, so Open falls back in both cases.
    errno = ENOSYS;
    return -1;
#endif
}

bool pidfdSignal(int fd, const siginfo_t* info, int sig)
{
#ifdef SYS_pidfd_send_signal
    return syscall(SYS_pidfd_send_signal, fd, sig, info, 0) == 0;
#else
    (void)fd;
    (void)info;
    (void)sig;
    errno = ENOSYS;
    return false;
#endif
}
}  // namespace

bool NameProcess(pid_t pid, TQProcessId* id)
{
    if (pid <= 0 || id == nullptr)
        return false;
    TQProcessId named;
    named.pid = pid;
    bool gone = false;
    if (!ReadProcessStart(pid, &named.start, &gone) || gone ||
        !readOwner(pid, &named.uid, &named.euid))
        return false;
    // The owner read after the start may be a later process's: the start
    // read again tells.
    unsigned long long again = 0;
    if (!ReadProcessStart(pid, &again, &gone) || gone || again != named.start)
        return false;
    *id = named;
    return true;
}

bool IsSameProcess(const TQProcessId& id)
{
    unsigned long long start = 0;
    bool gone = false;
    return id.pid > 0 && ReadProcessStart(id.pid, &start, &gone) && !gone && start == id.start;
}

TQProcessHandle::~TQProcessHandle()
{
    Close();
}

bool TQProcessHandle::Open(pid_t pid)
{
    Close();
    const int fd = pidfdOpen(pid);
    // Only ENOSYS lets the handle go on with pid and start alone; another error, such as ESRCH for
    // an ended process, fails the Open.
    if (fd < 0 && errno != ENOSYS)
        return false;
    TQProcessId named;
    // With a pidfd, the process it holds must still live after the name was
    // read: then the pid was not handed out again in between.
    if (!NameProcess(pid, &named) || (fd >= 0 && !pidfdSignal(fd, nullptr, 0)))
    {
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Set only after both checks: a failed Open leaves the handle empty, as Close left it.
    m_id = named;
    m_pidfd = fd;
    return true;
}

void TQProcessHandle::Close()
{
    if (m_pidfd >= 0)
        close(m_pidfd);
    // With both reset, a second Close does nothing and IsOpen, which goes by the pid, turns false.
    m_pidfd = -1;
    m_id = TQProcessId();
}

bool TQProcessHandle::Alive() const
{
    if (!IsOpen())
        return false;
    if (m_pidfd >= 0)
    {
        pollfd p = {m_pidfd, POLLIN, 0};
        // A zero timeout makes this a look, not a wait; an error of poll counts as not alive too.
        if (poll(&p, 1, 0) != 0)
            return false;
    }
    return IsSameProcess(m_id);
}

bool TQProcessHandle::Queue(int sig, void* value) const
{
    if (!IsOpen())
        return false;
    if (m_pidfd >= 0)
    {
        // Filled as sigqueue(2) would fill it; si_signo must equal the signal sent, or the kernel
        // refuses the call.
        siginfo_t info;
        memset(&info, 0, sizeof info);
        info.si_signo = sig;
        info.si_code = SI_QUEUE;
        info.si_pid = getpid();
        info.si_uid = getuid();
        info.si_value.sival_ptr = value;
        return pidfdSignal(m_pidfd, &info, sig);
    }
    if (!IsSameProcess(m_id))
        return false;
    union sigval v;
    v.sival_ptr = value;
    return sigqueue(m_id.pid, sig, v) == 0;
}
