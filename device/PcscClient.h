// The PC/SC client calls of the device library, kept on the private daemon.
//
// The system's client library reads its socket name from the environment once
// per process, and a host process (a browser, a PKCS#11 host) may use it for
// its own readers. So the device library never links it: it loads a copy of
// its own into a separate link-map namespace whose environment names the
// private daemon's socket, and calls that copy through the table below. The
// host's own PC/SC use, through the ordinary copy, never sees it.
#ifndef TQ_PCSC_CLIENT_H
#define TQ_PCSC_CLIENT_H

#include <string>

#include <winscard.h>

struct TQPcscApi
{
    LONG (*EstablishContext)(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context);
    LONG (*ReleaseContext)(SCARDCONTEXT context);
    LONG (*IsValidContext)(SCARDCONTEXT context);
    LONG (*ListReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
    LONG(*GetStatusChange)
    (SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG(*Connect)
    (SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
     LPDWORD active);
    LONG (*Reconnect)(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active);
    LONG (*Disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG (*BeginTransaction)(SCARDHANDLE card);
    LONG (*EndTransaction)(SCARDHANDLE card, DWORD disposition);
    LONG(*Transmit)
    (SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
     SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength);
    LONG (*GetAttrib)(SCARDHANDLE card, DWORD id, LPBYTE attr, LPDWORD length);
};

// How a missing daemon is started: the program, and how often and how long
// the client looks for it afterwards; and the socket the client talks to.
struct TQPcscDaemonStart
{
    const char* szProgram;     // executed with the arguments "pcscd_bn" and "-x"
    unsigned int uChecks;      // availability checks after the start
    unsigned int uIntervalMs;  // pause between checks
    const char* szSocket;      // checked before every connection; null: not checked
};

// The private daemon of the system: TQ_PATH_PCSCD_BN, 50 checks 100 ms
// apart, socket TQ_PATH_PCSC_SOCKET.
const TQPcscDaemonStart* TQPcscDefaultStart();

// Whom the socket at a path belongs to. Any user may start the private daemon
// in its sticky folder, so a client talks only to a socket of its own user or
// of root, in a folder nobody else may replace things in.
enum TQPcscSocketState
{
    TQ_PCSC_SOCKET_ABSENT,   // nothing at the path (the folder is sound)
    TQ_PCSC_SOCKET_TRUSTED,  // a socket of this user or of root
    TQ_PCSC_SOCKET_FOREIGN,  // a socket of another user who is not root (the folder is sound)
    TQ_PCSC_SOCKET_REFUSED   // anything else: not a socket, an unsound folder
};
TQPcscSocketState TQPcscCheckSocket(const char* szPath);
// The same, with the reason of a refusal.
TQPcscSocketState TQPcscCheckSocket(const char* szPath, std::string& why);

// The private copy of the client library, bound once per load of the device
// library; null when it cannot be loaded (every operation then fails with
// SCARD_E_NO_SERVICE).
const TQPcscApi* TQPcscPrivateApi();

// A new system-scope context. When no daemon answers (SCARD_E_NO_SERVICE) the
// daemon is started and looked for again; the last result is returned. A
// socket that TQPcscCheckSocket refuses, or another user's, is never
// connected to: SCARD_E_NO_ACCESS, logged with the reason. Root's client
// runs the start program over another user's socket first (root's launcher
// replaces it and ends that user's daemon).
LONG TQPcscEstablish(const TQPcscApi* api, const TQPcscDaemonStart* start, SCARDCONTEXT* context);

// Runs the daemon start program and waits for it; false when it could not be run.
bool TQPcscRunDaemonStart(const char* szProgram);

#endif
