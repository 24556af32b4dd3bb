// The kernel's two shared-memory segments, shared by every process that binds
// the kernel, and their operations. Both layouts are an inter-process format.
//
// Kernel segment (CSP name + "CSPX86", 234272 bytes): a certificate cache of
// 16 entries per slot (2-byte big-endian length, DER of at most 2046 bytes)
// and room for a table of 100 process records (64-bit process id, then one
// enciphered PIN per slot), which stays empty: the segment is open to every
// local user, and cached PINs are not.
//
// PIN table (CSP name + "CSPX86" + "PIN" + the effective user id, 135600
// bytes), one per user, mode 0600, made by the user's first process and
// removed by its last: 100 process records of that user's processes, each a
// 64-bit process id (0 for a free record), per slot the 32-byte attribute
// of the key the PIN is for, the key's presence when it was cached (8 bytes
// of a digest of the session key the key had then: a key pulled since has
// another) and one enciphered PIN (a length byte, at most 254 bytes), per
// slot the key (attribute and presence) that refused the default PIN, and
// the process's start (64-bit, clock ticks after boot): with the id, the
// process that holds the record, never a later one that got its pid. A
// table under the name that is not the user's own, or that others may open,
// is never used: that user's processes then cache no PIN.
//
// Session-key segment (CSP name + "CSPX86" + "SESSIONKEY_SHARED_MEMORY", 1256
// bytes): per index 0 to 3 a program-id text with its length, the 32-byte
// attribute of the key that owns the index (all zeros: free) and an 8-byte
// session key with its length.
//
// One named lock (CSP name + "TKSHMLOCK") guards every access. The key daemon
// (module 1) creates both segments; every other module only opens them. A
// process that binds the kernel more than once (a host and its flow library)
// attaches once and detaches at its last unbinding.
#ifndef TQ_TOKEN_KERNEL_SHM_H
#define TQ_TOKEN_KERNEL_SHM_H

#include <stddef.h>
#include <stdint.h>

class CTQDevice;

#define TQ_SHM_SLOT_COUNT          4
#define TQ_SHM_CERT_ENTRIES        16
#define TQ_SHM_CERT_ENTRY_SIZE     2048
#define TQ_SHM_CERT_MAX_LEN        2046
#define TQ_SHM_CERT_SLOT_SIZE      (TQ_SHM_CERT_ENTRIES * TQ_SHM_CERT_ENTRY_SIZE)
#define TQ_SHM_CERT_CACHE_SIZE     (TQ_SHM_SLOT_COUNT * TQ_SHM_CERT_SLOT_SIZE)
#define TQ_SHM_PROCESS_RECORDS     100
#define TQ_SHM_PROCESS_RECORD_SIZE 1032
#define TQ_SHM_PIN_ENTRY_SIZE      255
#define TQ_SHM_PIN_MAX_LEN         254
#define TQ_SHM_PIN_READ_MIN        252
#define TQ_SHM_KERNEL_SIZE \
    (TQ_SHM_CERT_CACHE_SIZE + TQ_SHM_PROCESS_RECORDS * TQ_SHM_PROCESS_RECORD_SIZE)

#define TQ_SHM_PROGRAM_ID_MAX  260
#define TQ_SHM_ATTR_LEN        32
#define TQ_SHM_SESSION_KEY_LEN 8
#define TQ_SHM_SESSION_SIZE    1256
#define TQ_SHM_SESSION_SUFFIX  "SESSIONKEY_SHARED_MEMORY"

#define TQ_SHM_PIN_TABLE_SUFFIX "PIN"
#define TQ_SHM_PRESENCE_LEN     8
#define TQ_SHM_PIN_RECORD_SIZE  1356
#define TQ_SHM_PIN_TABLE_SIZE   (TQ_SHM_PROCESS_RECORDS * TQ_SHM_PIN_RECORD_SIZE)

static_assert(TQ_SHM_KERNEL_SIZE == 234272, "kernel segment size");

#pragma pack(push, 1)
struct TQShmProcessRecord
{
    uint64_t processId;
    unsigned char pin[TQ_SHM_SLOT_COUNT][TQ_SHM_PIN_ENTRY_SIZE];  // length byte, then the PIN
    unsigned char spare[4];
};

// A record of a user's PIN table.
struct TQShmPinEntry
{
    unsigned char attr[TQ_SHM_ATTR_LEN];
    unsigned char presence[TQ_SHM_PRESENCE_LEN];
    unsigned char pin[TQ_SHM_PIN_ENTRY_SIZE];  // length byte, then the PIN
};

// A key (attribute and presence) that refused the default PIN; zeros: none.
struct TQShmKeyMark
{
    unsigned char attr[TQ_SHM_ATTR_LEN];
    unsigned char presence[TQ_SHM_PRESENCE_LEN];
};

struct TQShmPinRecord
{
    uint64_t processId;
    TQShmPinEntry entry[TQ_SHM_SLOT_COUNT];
    TQShmKeyMark defaultRefused[TQ_SHM_SLOT_COUNT];
    uint64_t processStart;
};

struct TQShmProgramId
{
    char text[TQ_SHM_PROGRAM_ID_MAX];
    unsigned char spare[4];
    uint64_t length;
};

struct TQShmSessionKey
{
    unsigned char length;
    unsigned char key[TQ_SHM_SESSION_KEY_LEN];
};

struct TQShmSessionSegment
{
    TQShmProgramId programId[TQ_SHM_SLOT_COUNT];
    unsigned char attr[TQ_SHM_SLOT_COUNT][TQ_SHM_ATTR_LEN];
    TQShmSessionKey sessionKey[TQ_SHM_SLOT_COUNT];
    unsigned char spare[4];
};
#pragma pack(pop)

static_assert(sizeof(TQShmProcessRecord) == TQ_SHM_PROCESS_RECORD_SIZE, "process record");
static_assert(offsetof(TQShmProcessRecord, pin) == 8, "PIN entries at 8");
static_assert(offsetof(TQShmProcessRecord, spare) == 1028, "spare at 1028");
static_assert(sizeof(TQShmPinEntry) == 295, "PIN table entry");
static_assert(sizeof(TQShmKeyMark) == 40, "PIN table key mark");
static_assert(sizeof(TQShmPinRecord) == TQ_SHM_PIN_RECORD_SIZE, "PIN table record");
static_assert(TQ_SHM_PIN_TABLE_SIZE == 135600, "PIN table size");
static_assert(sizeof(TQShmProgramId) == 272, "program-id record");
static_assert(offsetof(TQShmProgramId, length) == 264, "program-id length at 264");
static_assert(offsetof(TQShmSessionSegment, attr) == 1088, "attributes at 1088");
static_assert(offsetof(TQShmSessionSegment, sessionKey) == 1216, "session keys at 1216");
static_assert(offsetof(TQShmSessionSegment, spare) == 1252, "spare at 1252");
static_assert(sizeof(TQShmSessionSegment) == TQ_SHM_SESSION_SIZE, "session-key segment");

// Segment lifecycle (InitTQToken / FreeTQToken). Initialize: 0, the lock
// name's read error, 0x10000007 when the lock cannot be made, 0x10000003 when
// a segment cannot be created, opened or mapped. Finalize: 0.
unsigned long TokenKernelShmApi_Initliaze(unsigned long ulModuleName);
unsigned long TokenKernelShmApi_Finalize(unsigned long ulModuleName);

// The kernel-segment lock, a leaf of the lock order (TQLockOrder.h): create
// (0, the name's read error, 0x10000007), take (0; 0x10000007 without a lock,
// or when it was not got within CTQMutex's wait limit or by the call's
// deadline; 0x10000009 against the lock order), release
// (0, or 0x10000007 without a lock) and destroy (0). Every segment operation
// below answers a refused take with the take's code.
unsigned long TokenKernelShm_CreateWinProcLock();
unsigned long TokenKernelShm_WinProcLock();
unsigned long TokenKernelShm_WinProcUnLock();
unsigned long TokenKernelShm_DestroyWinProcLock();
bool TokenKernelShm_HasLock();

// Session-key segment. A device's index is the k whose attribute equals the
// first 32 bytes of the device's attribute record; an all-zero record has none.
// GetSlotIDByATTR answers the index, -1 for none, or TQ_SHM_INDEX_LOCK_REFUSED.
unsigned long TokenKernelShmApi_ReadSessionKey(CTQDevice* device, unsigned char* out,
                                               unsigned long* len);
unsigned long TokenKernelShmApi_WriteSessionKey(CTQDevice* device, const unsigned char* key,
                                                unsigned long len);
#define TQ_SHM_INDEX_LOCK_REFUSED (-2L)
long TokenKernelShmApi_GetSlotIDByATTR(CTQDevice* device);
unsigned long TokenKernelShmApi_WriteProgramID(CTQDevice* device, const char* text,
                                               unsigned long len);
// By the device handle's attribute record (TQToken_GetDeviceAttr kind 2).
unsigned long TokenKernelShmApi_ReadProgramID(void* hDevice, char* out, unsigned long* len);
unsigned long TokenKernelShmApi_ReadProgramIDByAttr(const unsigned char* attr,
                                                    unsigned long attrLen, char* out,
                                                    unsigned long* len);
unsigned long TokenKernelShmApi_WriteATR(CTQDevice* device, const unsigned char* atr,
                                         unsigned long len);

// Kernel segment. The handle forms take the slot from the device handle
// (TQToken_GetDeviceAttr kind 4) and run the slot forms.
unsigned long TokenKernelShmApi_ReadCert(unsigned long slot, unsigned long index,
                                         unsigned char* out, unsigned long* len);
unsigned long TokenKernelShmApi_WriteCert(void* hDevice, unsigned long index,
                                          const unsigned char* data, unsigned long len);
unsigned long TokenKernelShmApi_WriteCertBySlot(unsigned long slot, unsigned long index,
                                                const unsigned char* data, unsigned long len);
unsigned long TokenKernelShmApi_DeleteSpecCert(void* hDevice, unsigned long index,
                                               const unsigned char* cert, unsigned long len);
unsigned long TokenKernelShmApi_DeleteSpecCertBySlot(unsigned long slot, unsigned long index,
                                                     const unsigned char* cert, unsigned long len);
// Empties the entry whatever it holds (the certificate left the key).
unsigned long TokenKernelShmApi_ClearCert(void* hDevice, unsigned long index);
// The user's PIN table. The handle forms take the slot and the key's
// attribute from the device handle and run the slot forms, whose attr is the
// first 32 bytes of the key's attribute record (zero-filled). Only entries
// for that key count. Reads: mode 1 this process's entry, mode 2 the first
// entry of any of the user's live processes; 0x10000200 when none holds one.
// Writes: this process's entry, and every entry of the slot that the user's
// other live processes hold; 0x10000200 when this process has no record to
// store it in (a full table, or no table of the user's own). An empty write
// clears this process's four entries. A cached PIN is a live process's: a
// read or write that meets the record of a process that has ended (however
// it ended) wipes the PINs it holds and goes on.
unsigned long TokenKernelShmApi_ReadEncPin(void* hDevice, unsigned char* out, unsigned long* len,
                                           unsigned long mode);
unsigned long TokenKernelShmApi_ReadEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                 unsigned char* out, unsigned long* len,
                                                 unsigned long mode);
unsigned long TokenKernelShmApi_WriteEncPin(void* hDevice, const unsigned char* data,
                                            unsigned long len);
unsigned long TokenKernelShmApi_WriteEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                  const unsigned char* data, unsigned long len);
// A PIN cached before its key was pulled (the presence that the key's
// session key gives now differs from the one it was cached with) is found
// by no read: the reads drop it from every record where they meet it.
// DropEncPinBySlot drops the enciphered PIN (those bytes) wherever the
// user's processes cache it for the key: the key refused it.
unsigned long TokenKernelShmApi_DropEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                 const unsigned char* data, unsigned long len);
// The key in the slot refused the default PIN: marked in every record of
// the user's processes, and asked by any (until the key is pulled).
unsigned long TokenKernelShmApi_MarkDefaultRefusedBySlot(unsigned long slot,
                                                         const unsigned char* attr);
// 1 when marked, 0 when not, or the lock's error.
unsigned long TokenKernelShmApi_DefaultRefusedBySlot(unsigned long slot, const unsigned char* attr);
// A key's presence as the PIN table keeps it: a digest of its attribute and
// of the session key its index holds (keyLen 0: none), 8 bytes.
void TokenKernelShm_Presence(const unsigned char* attr, const unsigned char* sessionKey,
                             unsigned long keyLen, unsigned char* presence);
unsigned long TokenKernelShmApi_DropEncPin(void* hDevice, const unsigned char* data,
                                           unsigned long len);
unsigned long TokenKernelShmApi_MarkDefaultRefused(void* hDevice);
unsigned long TokenKernelShmApi_DefaultRefused(void* hDevice);
// Clears what the segments hold for a device of this process: its slot's PIN
// entry in every record of the user's PIN table (other users' tables are
// theirs) and its slot's certificate entries, and the session
// key of the key's own index (by its attribute: the records are machine-wide,
// slot numbers are per process); flag bit 0 also frees that index. A null
// device, or one without a slot, clears nothing (0); a slot above 3 gives
// 0x10000007.
unsigned long TokenKernelShmApi_ClearMemInfo(CTQDevice* device, unsigned long flags);
// The same for a slot and the attribute record of the key it held (the key
// may be gone); a null attribute clears no session key.
unsigned long TokenKernelShmApi_ClearMemInfoBySlot(unsigned long slot, const unsigned char* attr,
                                                   unsigned long flags);

// For a process that ends by a signal, from its handler: this process's
// cached PINs wiped in place in its record of the user's PIN table (the
// marks of keys that refused the default PIN stay). Async-signal-safe: the
// lock's file is taken without blocking, for a moment at most, and let go
// again; the PINs are wiped also when it was not got.
void TokenKernelShm_ClearOwnPinsAtEnd();

// The process's state, for the kernel's own checks: whether both segments are
// mapped, and the record number it holds in its user's PIN table (-1 when
// unregistered).
bool TokenKernelShm_IsAttached();
long TokenKernelShm_ProcessRecord();
// The name of the PIN table of a user, into TQ_SHM_PIN_TABLE_NAME_LEN bytes:
// 0, or the CSP name's read error.
#define TQ_SHM_PIN_TABLE_NAME_LEN 560
unsigned long TokenKernelShm_PinTableName(unsigned long uid, char* buffer);

#endif
