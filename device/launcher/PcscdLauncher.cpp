// pcscd_bn: starts the private PC/SC daemon of the system.
//
// The daemon is the platform's pcscd, run in the foreground and handed a
// listening socket in the private socket folder the way socket activation
// does. It runs in a mount namespace of its own (inside a user namespace when
// the caller is not root), so that its built-in folders are private: a fresh
// /run holds its own files and its reader configuration, and its USB driver
// folder shows the system's driver bundle only. Its USB hotplug then finds
// the keys on the bus; on a machine without a USB bus it is given fixed
// readers, whose driver looks for keys itself.
//
// Any user may start it: the socket folder is sticky, so that a user can
// replace nothing of another's, and clients accept only a socket of their own
// user or of root. The socket of a daemon that root starts is open to every
// user (the site's shared daemon); any other user's is that user's alone.
// Root's launcher takes the socket's path over from another user's daemon
// and ends that daemon, so that root's serves everyone. A small supervisor
// waits for the daemon and removes its socket and pid file when it ends, so
// that the next user can start one.
//
//   pcscd_bn [-x] [-d]     -x: the daemon exits after 60 s without clients
//                          -d: debug output of the daemon on standard error
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ForeignListeners.h"
#include "PrivateNamespace.h"
#include "TQOneName.h"
#include "tq_paths.h"

#ifndef TQ_KEY_USB_VID
#error "TQ_KEY_USB_VID must be defined"
#endif

namespace
{
const char kPcscd[] = "/usr/sbin/pcscd";
// The platform pcscd's USB driver folder, which its hotplug reads.
const char kSystemDriverDir[] = "/usr/lib/pcsc/drivers";
// The reader configuration, inside the daemon's private /run.
const char kConfDir[] = "/run/pcscd_bn/reader.conf.d";
const char kConfFile[] = "/run/pcscd_bn/reader.conf.d/libifdbn";
// Readers offered to the daemon where there is no USB bus; the driver gives
// each the next key it finds.
const int kReaders = 4;

int fail(const std::string& what)
{
    fprintf(stderr, "pcscd_bn: %s: %s\n", what.c_str(), strerror(errno));
    return 1;
}

int refuse(const std::string& what)
{
    fprintf(stderr, "pcscd_bn: %s\n", what.c_str());
    return 1;
}

std::string ipcDir()
{
    std::string dir = TQ_PATH_PCSC_IPC_DIR;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// The socket folder, made as the install makes it when missing (sticky and
// open to every user). It must belong to root or to the caller, and a folder
// others may write into must be sticky, so that nobody can replace the files
// of another user there.
bool socketFolder(const std::string& dir)
{
    for (size_t at = 1; at <= dir.size(); ++at)
    {
        if (at == dir.size() || dir[at] == '/')
        {
            std::string part = dir.substr(0, at);
            const bool last = at == dir.size();
            if (mkdir(part.c_str(), last ? 01777 : 0755) == 0)
            {
                if (last && chmod(part.c_str(), 01777) != 0)
                    return false;
            }
            else if (errno != EEXIST)
                return false;
        }
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || !trustedOwner(st.st_uid) ||
        ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0))
    {
        errno = EPERM;
        return false;
    }
    return true;
}

// Whether a daemon listens at path; *closed when its socket is not open to
// this user (then nothing more can be told).
bool daemonAnswers(const char* path, bool* closed = nullptr)
{
    if (closed != nullptr)
        *closed = false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && closed != nullptr)
        *closed = errno == EACCES;
    close(fd);
    return ok;
}

// The pid file is also the lock under which one launcher at a time decides
// whether a daemon must be started. It is its user's alone (0600), so that no
// other user can open it to hold the lock; an own file that others could
// open is replaced. A pid file of another user is not ours: root removes it
// and makes its own; anyone else goes on without the lock (the socket's
// owner decides what happens next) and records no pid.
// The lock is tried without blocking until a deadline, so that a launcher
// that is stopped while it holds it keeps nobody waiting for long. The file
// may be removed by the supervisor of an ended daemon while a launcher waits
// for it: the lock counts only when it is still the file at the path.
// -1 (errno set) on failure; kNoLock when going on without it.
const int kNoLock = -2;
const long kPidLockWaitMs = 5000;
const long kPidLockStepMs = 10;

long monotonicMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A folder at the pid file's path, removed as its owner or root may: an
// empty one at once, one holding something moved aside to a name of its own
// beside it, so that it keeps no launcher from the lock.
bool removePidFolder()
{
    if (rmdir(TQ_PATH_PCSC_PIDFILE) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    std::string aside = std::string(TQ_PATH_PCSC_PIDFILE) + ".left.XXXXXX";
    if (mkdtemp(&aside[0]) == nullptr)
        return false;
    if (rename(TQ_PATH_PCSC_PIDFILE, aside.c_str()) == 0)
        return true;
    rmdir(aside.c_str());
    return false;
}

int lockPidFile(bool& writable, bool create = true)
{
    const long deadline = monotonicMs() + kPidLockWaitMs;
    for (;;)
    {
        writable = false;
        int fd = open(TQ_PATH_PCSC_PIDFILE,
                      O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EACCES)
            fd = open(TQ_PATH_PCSC_PIDFILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES)
            return kNoLock;  // another user's, closed to us
        struct stat held, now;
        if (fd < 0 && errno != ELOOP && errno != EISDIR)
            return -1;
        if (fd < 0 || fstat(fd, &held) != 0 || !TQOneNameRegularFile(held))
        {
            // A link (symbolic, or one more name of a file another user
            // linked there: the pid would be written into that file), a pipe
            // or a folder at the path: its owner or root removes the name;
            // anyone else goes on without the lock.
            if (fd >= 0)
                close(fd);
            if (lstat(TQ_PATH_PCSC_PIDFILE, &now) != 0)
                return -1;
            if (now.st_uid != geteuid() && geteuid() != 0)
                return kNoLock;
            if (unlink(TQ_PATH_PCSC_PIDFILE) != 0 && errno != ENOENT &&
                !((errno == EISDIR || errno == EPERM) && removePidFolder()))
                return -1;
            if (monotonicMs() >= deadline)
            {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        if (!trustedOwner(held.st_uid))
        {
            close(fd);
            if (geteuid() != 0)
                return kNoLock;
            if (unlink(TQ_PATH_PCSC_PIDFILE) != 0 && errno != ENOENT)
                return -1;
            if (monotonicMs() >= deadline)
            {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        if (held.st_uid != geteuid())
        {
            // Root's file, for a launcher of another user: only read.
            close(fd);
            return kNoLock;
        }
        if ((held.st_mode & 077) != 0)
        {
            // Ours, but one that others could open (an older launcher's
            // 0644): any of them may hold its lock. A new one replaces it.
            close(fd);
            if (unlink(TQ_PATH_PCSC_PIDFILE) != 0 && errno != ENOENT)
                return -1;
            continue;
        }
        writable = true;
        bool locked = false;
        while (!(locked = flock(fd, LOCK_EX | LOCK_NB) == 0) &&
               (errno == EINTR || errno == EWOULDBLOCK) && monotonicMs() < deadline)
        {
            const struct timespec step = {0, kPidLockStepMs * 1000000L};
            nanosleep(&step, nullptr);
        }
        if (!locked)
        {
            const int saved = errno == EWOULDBLOCK ? ETIMEDOUT : errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (lstat(TQ_PATH_PCSC_PIDFILE, &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino)
            return fd;
        close(fd);
    }
}

// Lets go of the lock when no daemon was started: a pid file that records
// nothing goes, so that it does not keep the next user from recording one.
void unlockUnused(int lockFd)
{
    if (lockFd < 0)
        return;
    struct stat held, now;
    if (fstat(lockFd, &held) == 0 && held.st_size == 0 && held.st_uid == geteuid() &&
        lstat(TQ_PATH_PCSC_PIDFILE, &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino)
        unlink(TQ_PATH_PCSC_PIDFILE);
    close(lockFd);
}

int listenSocket(const char* path, struct stat& made)
{
    struct sockaddr_un addr;
    if (strlen(path) >= sizeof addr.sun_path)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    // Root's daemon serves every user; any other user's daemon serves that
    // user alone: nobody else may reach the key through it.
    const mode_t mode = geteuid() == 0 ? 0666 : 0600;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
    {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (chmod(path, mode) != 0 || lstat(path, &made) != 0 || listen(fd, SOMAXCONN) != 0)
    {
        int saved = errno;
        unlink(path);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Root's socket, made where nobody can step in: under a name of its own in
// the folder, then put at the path in one step, over whatever socket stands
// there (another user's, live or left, or root's own that was left). A
// launcher of another user who looks meanwhile finds a socket at the path
// all the time, that user's or root's, and starts nothing. *replacedUser is
// the owner of the socket it replaced, -1 for none. Anything else found at
// the path is put back and refused (ENOTSOCK). seenUser: the owner of the
// socket seen at the path before, -1 for none.
int rootsSocket(struct stat& made, long seenUser, long* replacedUser)
{
    *replacedUser = -1;
    const std::string dir = ipcDir();
    std::string own;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 20; ++attempt)
    {
        unsigned int tag = 0;
        if (getrandom(&tag, sizeof tag, 0) != sizeof tag)
            tag =
                static_cast<unsigned int>(getpid()) * 2654435761u + static_cast<unsigned>(attempt);
        char name[16];
        snprintf(name, sizeof name, "/.tq%08x", tag);
        own = dir + name;
        fd = listenSocket(own.c_str(), made);
        if (fd < 0 && errno != EADDRINUSE)
            return -1;
    }
    if (fd < 0)
        return -1;
    auto failed = [&](int why)
    {
        unlink(own.c_str());
        close(fd);
        errno = why;
        return -1;
    };
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        if (renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, TQ_PATH_PCSC_SOCKET, RENAME_NOREPLACE) == 0)
            return fd;
        if (errno != EEXIST)
            return failed(errno);
        if (renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, TQ_PATH_PCSC_SOCKET, RENAME_EXCHANGE) != 0)
        {
            if (errno == ENOENT)
                continue;  // gone meanwhile
            return failed(errno);
        }
        // What stood at the path is at the own name now (its owner may
        // have removed it from there already).
        struct stat old;
        if (lstat(own.c_str(), &old) != 0)
        {
            *replacedUser = seenUser;
            return fd;
        }
        if (!S_ISSOCK(old.st_mode))
        {
            renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, TQ_PATH_PCSC_SOCKET, RENAME_EXCHANGE);
            return failed(ENOTSOCK);
        }
        *replacedUser = static_cast<long>(old.st_uid);
        unlink(own.c_str());
        return fd;
    }
    return failed(EAGAIN);
}

// A USB bus is there when the kernel lists any USB device.
bool haveUsbBus()
{
    DIR* d = opendir(TQ_PATH_USB_DEVICES_DIR);
    if (d == nullptr)
        return false;
    bool any = false;
    while (struct dirent* e = readdir(d))
    {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        {
            any = true;
            break;
        }
    }
    closedir(d);
    return any;
}

// The daemon's fixed readers, for a machine without a USB bus.
std::string readerConfiguration()
{
    char device[64];
    snprintf(device, sizeof device, "usb:%04x/%04x", static_cast<unsigned>(TQ_KEY_USB_VID),
             static_cast<unsigned>(TQ_KEY_USB_PID));
    std::string text;
    for (int i = 0; i < kReaders; ++i)
    {
        text += "FRIENDLYNAME \"" TQ_KEY_READER_NAME "\"\n";
        text += std::string("DEVICENAME   ") + device + "\n";
        text += "LIBPATH      " TQ_PATH_IFD_BUNDLE "/Contents/Linux/libifdbn.so\n";
        // Distinct channels keep the daemon from taking the entries for
        // duplicates; it takes channel 0 for the same as channel 1.
        text += "CHANNELID    " + std::to_string(i + 1) + "\n\n";
    }
    return text;
}

bool writeFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return (close(fd) == 0) && ok;
}

// In the daemon's process, before it runs: the private namespace, the driver
// folder showing the system's bundles, and the reader configuration.
bool prepareNamespace(bool usbBus)
{
    if (!tqns::EnterPrivateMountNamespace())
        return false;
    struct stat st;
    if (stat(kSystemDriverDir, &st) == 0 && S_ISDIR(st.st_mode))
    {
        if (mount(TQ_PATH_IFD_DRIVERS_DIR, kSystemDriverDir, nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    else if (usbBus)
    {
        fprintf(stderr, "pcscd_bn: no %s: the daemon's USB hotplug finds no driver\n",
                kSystemDriverDir);
    }
    if (mkdir("/run/pcscd_bn", 0755) != 0 || mkdir(kConfDir, 0755) != 0)
        return false;
    return usbBus || writeFile(kConfFile, readerConfiguration());
}

[[noreturn]] void runDaemon(int listenFd, bool autoExit, bool debug, bool usbBus)
{
    if (!prepareNamespace(usbBus))
    {
        fprintf(stderr, "pcscd_bn: no private namespace for the daemon: %s\n", strerror(errno));
        _exit(1);
    }
    if (listenFd != 3)
    {
        if (dup2(listenFd, 3) < 0)
            _exit(1);
        close(listenFd);
    }
    fcntl(3, F_SETFD, 0);
    close_range(4, ~0U, 0);

    int null = open("/dev/null", O_RDWR);
    if (null >= 0)
    {
        dup2(null, 0);
        // The daemon logs to standard output in the foreground.
        dup2(debug ? 2 : null, 1);
        if (!debug)
            dup2(null, 2);
        if (null > 3)
            close(null);
    }
    char pid[32];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", pid, 1);
    unsetenv("LISTEN_FDNAMES");

    const char* argv[8];
    int n = 0;
    argv[n++] = "pcscd";
    argv[n++] = "-f";
    if (autoExit)
        argv[n++] = "-x";
    if (debug)
        argv[n++] = "-d";
    argv[n++] = "-c";
    argv[n++] = kConfDir;
    argv[n] = nullptr;
    execv(kPcscd, const_cast<char* const*>(argv));
    fprintf(stderr, "pcscd_bn: cannot run %s: %s\n", kPcscd, strerror(errno));
    _exit(127);
}

// After the daemon has ended: its socket and pid file go, unless a launcher
// has already put a new daemon's there.
void cleanUp(pid_t daemon, const struct stat& socketMade)
{
    bool writable = false;
    int lockFd = lockPidFile(writable, false);
    struct stat st;
    if (lstat(TQ_PATH_PCSC_SOCKET, &st) == 0 && st.st_dev == socketMade.st_dev &&
        st.st_ino == socketMade.st_ino)
        unlink(TQ_PATH_PCSC_SOCKET);
    if (lockFd >= 0)
    {
        char text[32] = {0};
        ssize_t n = pread(lockFd, text, sizeof text - 1, 0);
        if (n > 0 && strtol(text, nullptr, 10) == static_cast<long>(daemon))
            unlink(TQ_PATH_PCSC_PIDFILE);
        close(lockFd);
    }
}

// The supervisor, in a session of its own: starts the daemon, records its
// pid, tells the launcher, then waits for the daemon's end.
[[noreturn]] void supervise(int listenFd, int lockFd, bool lockWritable, int report, bool autoExit,
                            bool debug, const struct stat& socketMade)
{
    setsid();
    const bool usbBus = haveUsbBus();
    pid_t daemon = fork();
    if (daemon < 0)
        _exit(1);
    if (daemon == 0)
    {
        close(report);
        if (lockFd >= 0)
            close(lockFd);
        runDaemon(listenFd, autoExit, debug, usbBus);
    }
    close(listenFd);
    if (lockWritable)
    {
        char text[32];
        int len = snprintf(text, sizeof text, "%ld\n", static_cast<long>(daemon));
        if (ftruncate(lockFd, 0) != 0 || pwrite(lockFd, text, static_cast<size_t>(len), 0) != len)
            fprintf(stderr, "pcscd_bn: %s: %s\n", TQ_PATH_PCSC_PIDFILE, strerror(errno));
    }
    if (lockFd >= 0)
        close(lockFd);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0)
    {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    const char ok = '1';
    ssize_t ignored = write(report, &ok, 1);
    (void)ignored;
    close(report);

    int status = 0;
    while (waitpid(daemon, &status, 0) < 0 && errno == EINTR)
    {
    }
    cleanUp(daemon, socketMade);
    _exit(0);
}
}  // namespace

int main(int argc, char** argv)
{
    bool autoExit = false;
    bool debug = false;
    for (int i = 1; i < argc; ++i)
    {
        if (strcmp(argv[i], "-x") == 0)
            autoExit = true;
        else if (strcmp(argv[i], "-d") == 0)
            debug = true;
        else
            return refuse("usage: pcscd_bn [-x] [-d]");
    }
    umask(022);

    const std::string dir = ipcDir();
    if (!socketFolder(dir))
        return fail("socket folder " + dir);

    bool lockWritable = false;
    int lockFd = lockPidFile(lockWritable);
    if (lockFd == -1)
        return fail(TQ_PATH_PCSC_PIDFILE);

    // Whether a daemon must be started, and the socket it gets.
    struct stat made;
    int listenFd = -1;
    std::string why;
    struct stat st;
    const bool root = geteuid() == 0;
    long seenUser = -1;
    if (lstat(TQ_PATH_PCSC_SOCKET, &st) == 0)
    {
        bool closed = false;
        const bool answers = S_ISSOCK(st.st_mode) && daemonAnswers(TQ_PATH_PCSC_SOCKET, &closed);
        // Something other than a socket is not ours to remove.
        if (!S_ISSOCK(st.st_mode))
            why = std::string(TQ_PATH_PCSC_SOCKET) + " is not a socket";
        else if (closed)
            why = std::string(TQ_PATH_PCSC_SOCKET) + " was left by user " +
                  std::to_string(st.st_uid) +
                  ", or its daemon serves that user alone; it cannot be replaced";
        else if (answers && trustedOwner(st.st_uid))
        {
            unlockUnused(lockFd);
            return 0;
        }
        // Root's daemon serves every user: root takes the path over from
        // another user's daemon, running or ended, and from a socket of its
        // own that was left.
        else if (root)
            seenUser = static_cast<long>(st.st_uid);
        else if (answers)
            why = "the private PC/SC daemon of user " + std::to_string(st.st_uid) +
                  " is running; it serves that user only";
        // A socket left by a daemon that has ended: its owner (or root) replaces it.
        else if (st.st_uid != geteuid())
            why = std::string(TQ_PATH_PCSC_SOCKET) + " was left by user " +
                  std::to_string(st.st_uid) + " and cannot be replaced";
        else if (unlink(TQ_PATH_PCSC_SOCKET) != 0)
            why = std::string(TQ_PATH_PCSC_SOCKET) + ": " + strerror(errno);
    }
    long replacedUser = -1;
    if (why.empty())
    {
        listenFd = root ? rootsSocket(made, seenUser, &replacedUser)
                        : listenSocket(TQ_PATH_PCSC_SOCKET, made);
        if (listenFd < 0)
            why = std::string(TQ_PATH_PCSC_SOCKET) + (errno == ENOTSOCK
                                                          ? std::string(" is not a socket")
                                                          : ": " + std::string(strerror(errno)));
    }
    if (!why.empty())
    {
        unlockUnused(lockFd);
        return refuse(why);
    }
    // The daemon whose socket root's replaced ends before root's starts, so
    // that the two never share the readers; its clients come to root's.
    if (replacedUser > 0)
        tqforeign::EndListeners(static_cast<uid_t>(replacedUser), TQ_PATH_PCSC_SOCKET);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        unlockUnused(lockFd);
        return fail("pipe");
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
    {
        unlockUnused(lockFd);
        return fail("fork");
    }
    if (pid == 0)
    {
        close(report[0]);
        supervise(listenFd, lockFd, lockWritable, report[1], autoExit, debug, made);
    }
    close(report[1]);
    close(listenFd);
    char ok = 0;
    ssize_t n;
    while ((n = read(report[0], &ok, 1)) < 0 && errno == EINTR)
    {
    }
    close(report[0]);
    if (n != 1)
    {
        unlockUnused(lockFd);
        return refuse("the daemon could not be started");
    }
    if (lockFd >= 0)
        close(lockFd);
    return 0;
}
