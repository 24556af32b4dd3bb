// Names of the machine-wide shared-memory segments and semaphores: the
// configured CSP name, upper-cased without blanks and dots, plus a fixed
// suffix. Every process that reads the same Config.ini forms the same names.
//
// The configuration reads go through the utility loader, which must have
// succeeded in the deliverable before these are called.
#ifndef TQ_SHM_NAMES_H
#define TQ_SHM_NAMES_H

#define TQ_DEFAULT_CSP_NAME "Korvel Base CSP v1.0"
#define TQ_SHM_NAME_BUFFER  520  // what callers pass to the builders

#define TQ_SUFFIX_P11_SHM          "P11X86"
#define TQ_SUFFIX_P11_SHM_LOCK     "P11SHMLOCK"
#define TQ_SUFFIX_TOKEN_KERNEL_SHM "CSPX86"
#define TQ_SUFFIX_SESSION_KEY_SHM  "CSPX86"
#define TQ_SUFFIX_TOKEN_SHM_LOCK   "TKSHMLOCK"
#define TQ_SUFFIX_DAEMON_LOCK      "KFBDAEMONLOCK"
#define TQ_SUFFIX_DAEMON_RECORD    "KFBDAEMONREC"

#ifdef __cplusplus
extern "C" {
#endif

// Upper-cases the first length bytes of text and drops blanks and dots, in
// place. 0, or 0x10000003 without working memory.
unsigned long simpleCSPName(char* text, unsigned long length);

// Each: 0 and the name in buffer (TQ_SHM_NAME_BUFFER bytes), or the result of
// the failing Config.ini read (0x8001 for a file that cannot be opened, ...).
unsigned long GetP11ShmName(char* buffer);
unsigned long GetP11ShmLockName(char* buffer);
unsigned long GetTokenKenelShmName(char* buffer);
unsigned long GetSessionKeyShmName(char* buffer);
unsigned long GetTokenShmLockName(char* buffer);
// The key daemon's single-instance lock.
unsigned long GetDaemonLockName(char* buffer);
// The key daemon's record (TQDaemonRecord.h); the user id follows it.
unsigned long GetDaemonRecordName(char* buffer);

// The real user id as decimal text. 0.
unsigned long GetUserIDString(char* buffer);

#ifdef __cplusplus
}
#endif

#endif
