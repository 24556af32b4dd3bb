// Layout of the slot table: the machine-wide shared-memory segment in which
// the key daemon publishes the keys that are present (4 slots) and the
// processes of the system register for slot events (100 records). The
// PKCS#11 blocks are kept in their 64-bit layout (CK_ULONG of 8 bytes), little
// endian, every field at its natural alignment (the static_asserts below pin
// the layout). Every access is made under the slot-table lock.
#ifndef TQ_SLOT_TABLE_H
#define TQ_SLOT_TABLE_H

#include <stddef.h>
#include <stdint.h>

#define TQ_SLOT_TABLE_SIZE    56672
#define TQ_SLOT_COUNT         4
#define TQ_SLOT_PROCESS_COUNT 100
#define TQ_SLOT_DEVNAME_LEN   256
#define TQ_SLOT_TOKENINFO_LEN 208  // the kernel's 160-byte record and 48 zero bytes
#define TQ_SLOT_RESERVED_LEN  4097
#define TQ_SLOT_LABEL_LEN     64  // UTF-16LE bytes

#define TQ_SLOT_EVENT_NONE    (-1)
#define TQ_SLOT_EVENT_ADDED   2
#define TQ_SLOT_EVENT_REMOVED 3

#define TQ_SLOT_FLAG_TOKEN_PRESENT    0x1  // CKF_TOKEN_PRESENT
#define TQ_SLOT_FLAG_REMOVABLE_DEVICE 0x2  // CKF_REMOVABLE_DEVICE

typedef struct TQ_SLOT_VERSION
{
    uint8_t major;
    uint8_t minor;
} TQ_SLOT_VERSION;

// CK_INFO.
typedef struct TQ_SLOT_CK_INFO
{
    TQ_SLOT_VERSION cryptokiVersion;
    uint8_t manufacturerID[32];
    uint8_t pad0[6];
    uint64_t flags;
    uint8_t libraryDescription[32];
    TQ_SLOT_VERSION libraryVersion;
    uint8_t pad1[6];
} TQ_SLOT_CK_INFO;

// CK_SLOT_INFO.
typedef struct TQ_SLOT_CK_SLOT_INFO
{
    uint8_t slotDescription[64];
    uint8_t manufacturerID[32];
    uint64_t flags;
    TQ_SLOT_VERSION hardwareVersion;
    TQ_SLOT_VERSION firmwareVersion;
    uint8_t pad[4];
} TQ_SLOT_CK_SLOT_INFO;

typedef struct TQ_SLOT_RECORD
{
    int64_t slotID;                        // the slot number
    char deviceName[TQ_SLOT_DEVNAME_LEN];  // NUL-terminated; blanks while cleared
    uint32_t deviceHandle;                 // low 32 bits, for no use elsewhere
    uint8_t present;                       // 1 key present
    uint8_t pad0[3];
    TQ_SLOT_CK_SLOT_INFO slotInfo;
    uint8_t tokenInfo[TQ_SLOT_TOKENINFO_LEN];   // serial number at 80, flags (8) at 96
    uint8_t reserved[3][TQ_SLOT_RESERVED_LEN];  // blanks when cleared
    uint8_t pad1[5];
    uint8_t label[TQ_SLOT_LABEL_LEN];
    uint8_t pad2[192];
} TQ_SLOT_RECORD;

typedef struct TQ_SLOT_PROCESS_RECORD
{
    uint8_t inUse;  // 1 taken
    uint8_t pad0[3];
    int32_t pid;
    int32_t slotmap;  // pending event: the slot number, or -1
    uint8_t waiting;  // the PKCS#11 provider's own bytes
    uint8_t cancel;
    uint8_t pad1[2];
    // The owner's start in clock ticks after boot, as /proc gives it (0: not
    // noted): a pid handed out again is told by it, whatever the wall clock.
    uint64_t ownerStart;
    uint8_t reserved[8];
    int64_t registerTime;  // seconds since the epoch
} TQ_SLOT_PROCESS_RECORD;

typedef struct TQ_SLOT_TABLE
{
    uint8_t slotCount;  // +1 at every add, wraps at 256
    uint8_t reserved[7];
    TQ_SLOT_CK_INFO info;
    TQ_SLOT_RECORD slots[TQ_SLOT_COUNT];
    TQ_SLOT_PROCESS_RECORD processes[TQ_SLOT_PROCESS_COUNT];
} TQ_SLOT_TABLE;

#ifdef __cplusplus
#define TQ_SLOT_LAYOUT_(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

static_assert(sizeof(TQ_SLOT_CK_INFO) == 88, "CK_INFO block size");
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_INFO, manufacturerID, 2);
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_INFO, flags, 40);
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_INFO, libraryDescription, 48);
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_INFO, libraryVersion, 80);

static_assert(sizeof(TQ_SLOT_CK_SLOT_INFO) == 112, "CK_SLOT_INFO block size");
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_SLOT_INFO, manufacturerID, 64);
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_SLOT_INFO, flags, 96);
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_SLOT_INFO, hardwareVersion, 104);
TQ_SLOT_LAYOUT_(TQ_SLOT_CK_SLOT_INFO, firmwareVersion, 106);

static_assert(sizeof(TQ_SLOT_RECORD) == 13144, "slot record size");
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, deviceName, 8);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, deviceHandle, 264);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, present, 268);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, slotInfo, 272);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, tokenInfo, 384);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, reserved, 592);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, reserved[1], 4689);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, reserved[2], 8786);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, pad1, 12883);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, label, 12888);
TQ_SLOT_LAYOUT_(TQ_SLOT_RECORD, pad2, 12952);

static_assert(sizeof(TQ_SLOT_PROCESS_RECORD) == 40, "process record size");
TQ_SLOT_LAYOUT_(TQ_SLOT_PROCESS_RECORD, pid, 4);
TQ_SLOT_LAYOUT_(TQ_SLOT_PROCESS_RECORD, slotmap, 8);
TQ_SLOT_LAYOUT_(TQ_SLOT_PROCESS_RECORD, waiting, 12);
TQ_SLOT_LAYOUT_(TQ_SLOT_PROCESS_RECORD, cancel, 13);
TQ_SLOT_LAYOUT_(TQ_SLOT_PROCESS_RECORD, ownerStart, 16);
TQ_SLOT_LAYOUT_(TQ_SLOT_PROCESS_RECORD, registerTime, 32);

static_assert(sizeof(TQ_SLOT_TABLE) == TQ_SLOT_TABLE_SIZE, "slot table size");
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, info, 8);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, info.manufacturerID, 10);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, info.flags, 48);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, info.libraryDescription, 56);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, info.libraryVersion, 88);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, slots, 96);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, slots[1], 96 + 13144);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, slots[1].slotInfo.flags, 96 + 13144 + 368);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, slots[3].label, 96 + 3 * 13144 + 12888);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, processes, 52672);
TQ_SLOT_LAYOUT_(TQ_SLOT_TABLE, processes[99].registerTime, 52672 + 99 * 40 + 32);

#undef TQ_SLOT_LAYOUT_
#endif

#endif
