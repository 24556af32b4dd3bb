// pcscd_bn: starts the private PC/SC daemon of the system.
//
// The daemon is the platform's pcscd, run in the foreground with a reader
// configuration of its own that loads the system's reader driver from its
// bundle, and handed a listening socket in the private socket folder the way
// socket activation does. It runs in a mount namespace of its own, so that
// its built-in folders (the system daemon's socket and pid folder, the USB
// driver folder) are private: it never touches the system's PC/SC daemon or
// takes the host's own readers.
//
//   pcscd_bn [-x] [-d]     -x: the daemon exits after 60 s without clients
//                          -d: debug output of the daemon on standard error
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tq_paths.h"

#ifndef TQ_KEY_USB_VID
#error "TQ_KEY_USB_VID must be defined"
#endif

namespace
{
const char kPcscd[] = "/usr/sbin/pcscd";
// Folders built into the platform's pcscd, hidden from it in its namespace.
const char kSystemRunDir[] = "/run";
const char kSystemDriverDir[] = "/usr/lib/pcsc/drivers";
const char kConfDirName[] = "reader.conf.d";
const char kConfFileName[] = "libifdbn";
// Readers offered to the daemon; the driver gives each the next free key.
const int kReaders = 4;

int fail(const char* what)
{
    fprintf(stderr, "pcscd_bn: %s: %s\n", what, strerror(errno));
    return 1;
}

int refuse(const char* what)
{
    fprintf(stderr, "pcscd_bn: %s\n", what);
    return 1;
}

std::string ipcDir()
{
    std::string dir = TQ_PATH_PCSC_IPC_DIR;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Creates the folder and its parents; the folder itself must then be ours and
// writable by nobody else, since the daemon loads what its configuration names.
bool makeOwnDir(const std::string& dir)
{
    for (size_t at = 1; at <= dir.size(); ++at)
    {
        if (at == dir.size() || dir[at] == '/')
        {
            std::string part = dir.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    {
        errno = EPERM;
        return false;
    }
    return true;
}

bool daemonAnswers(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

int listenSocket(const char* path)
{
    struct sockaddr_un addr;
    if (strlen(path) >= sizeof addr.sun_path)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0)
    {
        // A socket left by a daemon that has ended; anything else is not ours to remove.
        if (!S_ISSOCK(st.st_mode))
        {
            errno = EEXIST;
            return -1;
        }
        if (unlink(path) != 0)
            return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path, 0666) != 0 || listen(fd, SOMAXCONN) != 0)
    {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (close(fd) == 0) && ok;
    if (ok)
        ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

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
        // Distinct channels keep the daemon from taking the entries for duplicates.
        text += "CHANNELID    " + std::to_string(i) + "\n\n";
    }
    return text;
}

bool writeIdMap(const char* file, const char* text)
{
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// In the child, before the daemon runs: a mount namespace (inside a user
// namespace when the caller may not make one alone) where /run is a fresh
// tmpfs and the platform's USB driver folder is empty.
bool isolate()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0)
    {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        char map[64];
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid),
                 static_cast<unsigned>(uid));
        if (!writeIdMap("/proc/self/setgroups", "deny") || !writeIdMap("/proc/self/uid_map", map))
            return false;
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid),
                 static_cast<unsigned>(gid));
        if (!writeIdMap("/proc/self/gid_map", map))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount("tmpfs", kSystemRunDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
        return false;
    struct stat st;
    if (stat(kSystemDriverDir, &st) == 0 && S_ISDIR(st.st_mode))
    {
        const char empty[] = "/run/tq-no-drivers";
        if (mkdir(empty, 0755) != 0 ||
            mount(empty, kSystemDriverDir, nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

[[noreturn]] void runDaemon(int listenFd, bool autoExit, bool debug, const std::string& confDir)
{
    setsid();
    if (!isolate())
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
    argv[n++] = confDir.c_str();
    argv[n] = nullptr;
    execv(kPcscd, const_cast<char* const*>(argv));
    fprintf(stderr, "pcscd_bn: cannot run %s: %s\n", kPcscd, strerror(errno));
    _exit(127);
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
    if (!makeOwnDir(dir))
        return fail(("socket folder " + dir).c_str());

    // One launcher at a time decides whether a daemon must be started.
    int lockFd = open(TQ_PATH_PCSC_PIDFILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lockFd < 0)
        return fail(TQ_PATH_PCSC_PIDFILE);
    while (flock(lockFd, LOCK_EX) != 0)
    {
        if (errno != EINTR)
            return fail("lock");
    }
    if (daemonAnswers(TQ_PATH_PCSC_SOCKET))
        return 0;

    const std::string confDir = dir + "/" + kConfDirName;
    if (!makeOwnDir(confDir))
        return fail(("configuration folder " + confDir).c_str());
    if (!writeFile(confDir + "/" + kConfFileName, readerConfiguration()))
        return fail("reader configuration");

    int listenFd = listenSocket(TQ_PATH_PCSC_SOCKET);
    if (listenFd < 0)
        return fail(TQ_PATH_PCSC_SOCKET);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return fail("fork");
    if (pid == 0)
        runDaemon(listenFd, autoExit, debug, confDir);

    close(listenFd);
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
    if (ftruncate(lockFd, 0) != 0 || pwrite(lockFd, text, len, 0) != len)
        return fail(TQ_PATH_PCSC_PIDFILE);
    close(lockFd);
    return 0;
}
