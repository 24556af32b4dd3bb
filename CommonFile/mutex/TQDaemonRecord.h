// The key daemon's record: which process runs as a user's key daemon, and
// whether it serves requests yet. Only that daemon writes it, as a file of
// its own user that others may only read (made under a name of its own, then
// renamed over the record's name), so that a record of root's names root's
// key daemon: a starter counts a process of root's as root's key daemon only
// by it, never by a command line (a setuid program of root's can carry any),
// and a client signals a daemon only once its record says it serves.
#ifndef TQ_DAEMON_RECORD_H
#define TQ_DAEMON_RECORD_H

#include <cstddef>
#include <string>

#include <sys/types.h>

#include "ProcessIdentity.h"

enum class TQDaemonState
{
    Starting,  // holds the instance lock, makes the segments and the pipe
    Ready      // every handler is in place: a request is served
};

struct TQDaemonRecord
{
    TQProcessId daemon;
    TQDaemonState state = TQDaemonState::Starting;
};

// Where the record of user's key daemon lies, beside the segments: the
// stage's CSP name, "KFBDAEMONREC", a dot and the user id; "" when Config.ini
// cannot be read (the utility library must be bound).
std::string TQDaemonRecordPath(uid_t user);

// Records the calling process as its effective user's key daemon, in the
// state. False (logged) when the record cannot be put at its name, as where
// another user's file stands there for a caller who is not root.
bool TQWriteDaemonRecord(TQDaemonState state);

// The record of user's key daemon: true when the file at its name is a
// regular file of that user with one name that nobody else may write, is
// well formed and names a live process (its pid with its start) whose real
// and effective user is that user. A record whose process has ended, or
// anything else at the name, names no daemon.
bool TQReadDaemonRecord(uid_t user, TQDaemonRecord* record);

// The record's text: "kfbdaemon <pid> <start> <uid> <euid> <starting|ready>"
// and a newline; a longer file is no record.
const size_t kTQDaemonRecordMaxText = 128;
std::string TQFormatDaemonRecord(const TQDaemonRecord& record);
// Parses exactly that text (nothing before or after it); false for anything
// else.
bool TQParseDaemonRecord(const char* text, size_t length, TQDaemonRecord* record);

#endif
