#include "TQDaemonRecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ShmNames.h"
#include "TQLockFile.h"
#include "TQLog.h"
#include "TQOneName.h"
#include "tq_paths.h"

std::string TQDaemonRecordPath(uid_t user)
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    if (GetDaemonRecordName(name) != 0)
        return std::string();
    return std::string(TQ_PATH_SHM_DIR) + name + "." + std::to_string(user);
}

bool TQWriteDaemonRecord(TQDaemonState state)
{
    const std::string path = TQDaemonRecordPath(geteuid());
    TQDaemonRecord record;
    if (path.empty() || !NameProcess(getpid(), &record.daemon))
    {
        TQ_DAEMON_LOG(1, "the key daemon's record cannot be named");
        return false;
    }
    record.state = state;
    const std::string text = TQFormatDaemonRecord(record);
    // Written whole under a name of its own, then put at the record's name in
    // one step: a reader sees the old record or the new one, and nobody can
    // step in between (what another user put at the name is replaced only by
    // root, whom the folder's sticky bit lets).
    std::string own;
    const int fd = TQMakeOwnFile(path.c_str(), 0644, &own);
    if (fd < 0)
    {
        TQ_DAEMON_LOG(1, "the key daemon's record %s: no file (%d)", path.c_str(), errno);
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const int put = written ? TQPutOver(own.c_str(), path.c_str(), false) : EIO;
    if (put != 0)
    {
        TQ_DAEMON_LOG(1, "the key daemon's record %s cannot be put there (%d)", path.c_str(), put);
        unlink(own.c_str());
        return false;
    }
    return true;
}

bool TQReadDaemonRecord(uid_t user, TQDaemonRecord* record)
{
    const std::string path = TQDaemonRecordPath(user);
    if (path.empty() || record == nullptr)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char text[kTQDaemonRecordMaxText + 1];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && TQOneNameRegularFile(st) && st.st_uid == user &&
        (st.st_mode & 022) == 0)
        n = read(fd, text, sizeof text);
    close(fd);
    TQDaemonRecord r;
    if (n <= 0 || !TQParseDaemonRecord(text, static_cast<size_t>(n), &r) || r.daemon.uid != user ||
        r.daemon.euid != user)
        return false;
    // The process it names lives still, as the same one (a pid handed out
    // again comes with another start), and is that user's.
    TQProcessId now;
    if (!NameProcess(r.daemon.pid, &now) || now.start != r.daemon.start || now.uid != user ||
        now.euid != user)
        return false;
    *record = r;
    return true;
}
