// PKCS#11 token information in the two integer widths the system meets: the
// key's card file and the slot table keep 4-byte integers, a PKCS#11 host on a
// 64-bit machine uses 8-byte ones.
#ifndef TQ_TOKEN_INFO_H
#define TQ_TOKEN_INFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TQ_VERSION
{
    uint8_t major;
    uint8_t minor;
} TQ_VERSION;

// The eleven integers in PKCS#11 order: flags, then the session, PIN-length and memory counts.
#define TQ_TOKEN_INFO_INTEGERS(T) \
    T flags;                      \
    T ulMaxSessionCount;          \
    T ulSessionCount;             \
    T ulMaxRwSessionCount;        \
    T ulRwSessionCount;           \
    T ulMaxPinLen;                \
    T ulMinPinLen;                \
    T ulTotalPublicMemory;        \
    T ulFreePublicMemory;         \
    T ulTotalPrivateMemory;       \
    T ulFreePrivateMemory;

typedef struct TQ_TOKEN_INFO32
{
    uint8_t label[32];
    uint8_t manufacturerID[32];
    uint8_t model[16];
    uint8_t serialNumber[16];
    TQ_TOKEN_INFO_INTEGERS(uint32_t)
    TQ_VERSION hardwareVersion;
    TQ_VERSION firmwareVersion;
    uint8_t utcTime[16];
} TQ_TOKEN_INFO32;

typedef struct TQ_TOKEN_INFO64
{
    uint8_t label[32];
    uint8_t manufacturerID[32];
    uint8_t model[16];
    uint8_t serialNumber[16];
    TQ_TOKEN_INFO_INTEGERS(uint64_t)
    TQ_VERSION hardwareVersion;
    TQ_VERSION firmwareVersion;
    uint8_t utcTime[16];
} TQ_TOKEN_INFO64;

#ifdef __cplusplus
}
static_assert(sizeof(TQ_TOKEN_INFO32) == 160, "token information record on the card");
static_assert(offsetof(TQ_TOKEN_INFO32, flags) == 96, "flags offset");
static_assert(offsetof(TQ_TOKEN_INFO32, ulMaxSessionCount) == 100, "counters offset");
static_assert(offsetof(TQ_TOKEN_INFO32, ulFreePrivateMemory) == 136, "last counter offset");
static_assert(offsetof(TQ_TOKEN_INFO32, hardwareVersion) == 140, "hardware version offset");
static_assert(offsetof(TQ_TOKEN_INFO32, firmwareVersion) == 142, "firmware version offset");
static_assert(offsetof(TQ_TOKEN_INFO32, utcTime) == 144, "time offset");
static_assert(offsetof(TQ_TOKEN_INFO64, hardwareVersion) == 184, "64-bit layout");
#endif

#endif
