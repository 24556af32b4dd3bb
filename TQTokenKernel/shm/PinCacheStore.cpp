// The PIN cache: one enciphered PIN per slot in each record of the user's PIN
// table (a length byte and at most 254 bytes), with the attribute of the key
// it is for and that key's presence when it was cached: a PIN cached for a
// key that has left the slot never meets the key that came into it, and one
// cached before its key was pulled is dropped where a read meets it.
#include <cstring>

#include <mbedtls/sha256.h>

#include "CTQDevice.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "device/DeviceMgr.h"
#include "shm/ShmInternal.h"

namespace
{
// Caches, finds and drops enciphered PINs, and the marks of a refused default, across the process
// records of the PIN table. The functions that take a device handle turn it into a slot and an
// attribute, then call their BySlot counterparts, which check the arguments and work under the
// segment lock. Entries and marks are stamped with the presence derived from the session-key
// segment. A PIN read and the query of the mark first drop what bears another presence, so that
// what remains belongs to the key as it is now.
unsigned long pinLength(const unsigned char* pin)
{
    // The length byte comes from shared memory, so it is capped before it sizes a copy or compare:
    // 255 is taken as 254.
    return pin[0] > TQ_SHM_PIN_MAX_LEN ? TQ_SHM_PIN_MAX_LEN : pin[0];
}

// A zero length byte means an empty entry. The presence is not compared here, so a caller that
// cares must run dropAbsent first.
bool holdsPinFor(const TQShmPinEntry& e, const unsigned char* attr)
{
    return e.pin[0] != 0 && memcmp(e.attr, attr, TQ_SHM_ATTR_LEN) == 0;
}

// The slot and the key attribute of a device handle.
unsigned long slotAndAttr(void* hDevice, unsigned long* slot, unsigned char* attr)
{
    unsigned long rc = tqshm::slotOf(hDevice, slot);
    if (rc != 0)
        return rc;
    CTQDevice* device = g_devMgr.DeviceOf(hDevice);
    if (device == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    tqshm::deviceAttrKey(device, attr);
    return 0;
}
}  // namespace

using namespace tqshm;

// The digest covers the label, the attribute, one length byte and the key bytes. With a 16-byte
// session key the length byte is 16 and 16 bytes follow; with a null or over-long key it is 0 and
// nothing follows. Equal inputs give equal results in every process, which is what makes stored
// presences comparable.
void TokenKernelShm_Presence(const unsigned char* attr, const unsigned char* sessionKey,
                             unsigned long keyLen, unsigned char* presence)
{
    static const unsigned char label[] = "cached PIN presence";
    const unsigned char len = static_cast<unsigned char>(
        sessionKey != nullptr && keyLen <= TQ_SHM_SESSION_KEY_LEN ? keyLen : 0);
    unsigned char digest[32];
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    mbedtls_sha256_starts_ret(&c, 0);
    mbedtls_sha256_update_ret(&c, label, sizeof label);
    mbedtls_sha256_update_ret(&c, attr, TQ_SHM_ATTR_LEN);
    mbedtls_sha256_update_ret(&c, &len, 1);
    if (len > 0)
        mbedtls_sha256_update_ret(&c, sessionKey, len);
    mbedtls_sha256_finish_ret(&c, digest);
    mbedtls_sha256_free(&c);
    memcpy(presence, digest, TQ_SHM_PRESENCE_LEN);
    // The stack copy is wiped, since only its first TQ_SHM_PRESENCE_LEN bytes are handed out.
    memset(digest, 0, sizeof digest);
}

namespace
{
// Under the segment lock: the presence of the key now, a digest of the
// session key its index holds (the key forgets its session key when it
// loses power, and the key daemon clears the record when it is pulled, so
// that a key put back negotiates another). A key without index or session
// key has the presence of none.
void presenceOf(const unsigned char* attr, unsigned char* presence)
{
    const long k = indexOfAttr(attr);
    const TQShmSessionKey* key = k >= 0 ? &g_pSessionShm->sessionKey[k] : nullptr;
    // A length beyond the key field counts as no session key, so the digest never reads past the
    // field.
    const unsigned long keyLen =
        key != nullptr && key->length <= TQ_SHM_SESSION_KEY_LEN ? key->length : 0;
    TokenKernelShm_Presence(attr, key != nullptr ? key->key : nullptr, keyLen, presence);
}

// Under the segment lock: every entry of the slot for the key that was
// cached in another presence of it is emptied.
void dropAbsent(unsigned long slot, const unsigned char* attr, const unsigned char* presence)
{
    // The PIN table can be missing, since openPinTable may succeed without one; the loops over the
    // records then do nothing.
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        TQShmPinEntry& e = record(r)->entry[slot];
        // Entries of other keys in the same slot are left alone; only this key's own stale PIN
        // goes.
        if (holdsPinFor(e, attr) && memcmp(e.presence, presence, TQ_SHM_PRESENCE_LEN) != 0)
        {
            TQ_LOG(0x4000,
                   "the PIN cached for slot %lu was cached before the key was pulled: dropped",
                   slot);
            memset(&e, 0, sizeof e);
        }
        // The mark goes by the same test, so a refusal noted in an earlier presence is not
        // reported for this one.
        TQShmKeyMark& m = record(r)->defaultRefused[slot];
        if (memcmp(m.attr, attr, TQ_SHM_ATTR_LEN) == 0 &&
            memcmp(m.presence, presence, TQ_SHM_PRESENCE_LEN) != 0)
            memset(&m, 0, sizeof m);
    }
}

}  // namespace

unsigned long TokenKernelShmApi_ReadEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                 unsigned char* out, unsigned long* len,
                                                 unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (attr == nullptr || out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Checked before the lock and the lookup: a buffer below the minimum gets the largest possible
    // length back, whether or not a PIN is cached.
    if (*len < TQ_SHM_PIN_READ_MIN)
    {
        *len = TQ_SHM_PIN_MAX_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (slot >= TQ_SHM_SLOT_COUNT || (mode != 1 && mode != 2))
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    unsigned char presence[TQ_SHM_PRESENCE_LEN];
    presenceOf(attr, presence);
    // Must come before the search, because holdsPinFor does not look at the presence and would
    // accept a stale PIN.
    dropAbsent(slot, attr, presence);
    // Points into the shared table, not at a copy, so it may be used only while the lock is held.
    const unsigned char* pin = nullptr;
    // Mode 1 looks only in this process's record; mode 2 takes the first match in the record of
    // any live process.
    if (mode == 1)
    {
        TQShmPinRecord* rec = nullptr;
        if (ownRecord(&rec) && holdsPinFor(rec->entry[slot], attr))
            pin = rec->entry[slot].pin;
    }
    else
    {
        // ownRecord may set the pointer and still return false when the record is not this
        // process's, so it is reset to null.
        TQShmPinRecord* own = nullptr;
        if (!ownRecord(&own))
            own = nullptr;
        for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS && pin == nullptr;
             ++r)
        {
            TQShmPinRecord* rec = record(r);
            // The own record skips the liveness test: if its start time could not be read it would
            // look dead, and pinsOfALiveProcess would wipe its PINs. That call has this side
            // effect, so it comes last, after a match is found.
            if (holdsPinFor(rec->entry[slot], attr) && (rec == own || pinsOfALiveProcess(rec)))
                pin = rec->entry[slot].pin;
        }
    }
    if (pin == nullptr)
        return TQ_ERROR_PIN_NOT_CACHED;
    unsigned long pinLen = pinLength(pin);
    // Here the real length is known, so the caller learns the exact size to come back with.
    if (*len < pinLen)
    {
        *len = pinLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // The length byte is not part of the result: for a PIN of 16 bytes, pin[0] is 16, pin[1] to
    // pin[16] are copied and *len becomes 16.
    memcpy(out, pin + 1, pinLen);
    *len = pinLen;
    return 0;
}

unsigned long TokenKernelShmApi_ReadEncPin(void* hDevice, unsigned char* out, unsigned long* len,
                                           unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    unsigned long rc = slotAndAttr(hDevice, &slot, attr);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_ReadEncPinBySlot(slot, attr, out, len, mode);
}

unsigned long TokenKernelShmApi_WriteEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                  const unsigned char* data, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    // No data means clear: the PINs and marks of all slots in this process's record go, not just
    // those of the given slot. It is decided before slot and attr are checked, so neither need be
    // valid. Without an own record there is nothing to clear and the result is still 0.
    if (data == nullptr || len == 0)
    {
        ShmLock lock;
        if (!lock.Held())
            return lock.Result();
        TQShmPinRecord* rec = nullptr;
        if (ownRecord(&rec))
            clearPins(rec);
        return 0;
    }
    if (len >= TQ_SHM_PIN_ENTRY_SIZE)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    if (slot >= TQ_SHM_SLOT_COUNT || attr == nullptr)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    unsigned char presence[TQ_SHM_PRESENCE_LEN];
    presenceOf(attr, presence);
    TQShmPinRecord* own = nullptr;
    if (!ownRecord(&own))
        own = nullptr;
    // The own entry is written even if it was empty. Another record is written only if its slot
    // already holds a PIN, of whichever key, so caching never spreads to a process that had none
    // there.
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        TQShmPinEntry& e = record(r)->entry[slot];
        // The new PIN replaces the slot's PIN wherever a live process caches
        // one.
        if (record(r) != own && (e.pin[0] == 0 || !pinsOfALiveProcess(record(r))))
            continue;
        // Emptied first, so that a 16-byte PIN written over one of 32 leaves no tail of the old
        // one.
        memset(&e, 0, sizeof e);
        memcpy(e.attr, attr, TQ_SHM_ATTR_LEN);
        memcpy(e.presence, presence, TQ_SHM_PRESENCE_LEN);
        e.pin[0] = static_cast<unsigned char>(len);
        memcpy(e.pin + 1, data, len);
    }
    // Tested after the loop: other live processes may have received the new PIN even though this
    // one reports it as not cached.
    if (own == nullptr)
    {
        TQ_LOG(0x4000, "TokenKernelShmApi_WriteEncPin: no record of this process; not cached");
        return TQ_ERROR_PIN_NOT_CACHED;
    }
    return 0;
}

unsigned long TokenKernelShmApi_WriteEncPin(void* hDevice, const unsigned char* data,
                                            unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned char attr[TQ_SHM_ATTR_LEN] = {0};
    // Clearing needs no device, so the handle is not resolved and may be invalid; slot 0 and the
    // zero attribute are then ignored.
    if (data != nullptr && len != 0)
    {
        unsigned long rc = slotAndAttr(hDevice, &slot, attr);
        if (rc != 0)
            return rc;
    }
    return TokenKernelShmApi_WriteEncPinBySlot(slot, attr, data, len);
}

// Drops a PIN by its value, not just by its slot, so a different PIN cached in the meantime
// survives. The result is 0 even if no record held it.
unsigned long TokenKernelShmApi_DropEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                 const unsigned char* data, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT || attr == nullptr || data == nullptr || len == 0 ||
        len > TQ_SHM_PIN_MAX_LEN)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    int dropped = 0;
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        TQShmPinEntry& e = record(r)->entry[slot];
        // The lengths must agree before the bytes are compared: with 8 bytes given, a cached PIN
        // of 16 that begins with the same 8 is kept.
        if (holdsPinFor(e, attr) && pinLength(e.pin) == len && memcmp(e.pin + 1, data, len) == 0)
        {
            memset(&e, 0, sizeof e);
            ++dropped;
        }
    }
    TQ_LOG(0x4000, "the key refused the PIN cached for slot %lu: dropped from %d records", slot,
           dropped);
    return 0;
}

unsigned long TokenKernelShmApi_MarkDefaultRefusedBySlot(unsigned long slot,
                                                         const unsigned char* attr)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT || attr == nullptr)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    // Built once under the lock, then copied whole, so that every record gets the same attribute
    // and presence.
    TQShmKeyMark mark;
    memcpy(mark.attr, attr, TQ_SHM_ATTR_LEN);
    presenceOf(attr, mark.presence);
    TQShmPinRecord* own = nullptr;
    if (!ownRecord(&own))
        own = nullptr;
    // Every process of the user that holds a record sees it, and the mark
    // lasts while any of them does.
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
        if (record(r) == own || record(r)->processId != 0)
            record(r)->defaultRefused[slot] = mark;
    return 0;
}

// Answers through the return code: 1 if a mark is found, 0 if not, anything else an error. Callers
// must therefore not take nonzero as a yes.
unsigned long TokenKernelShmApi_DefaultRefusedBySlot(unsigned long slot, const unsigned char* attr)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT || attr == nullptr)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    unsigned char presence[TQ_SHM_PRESENCE_LEN];
    presenceOf(attr, presence);
    // After this, marks left for this attribute are of the current presence, so the loop below
    // compares the attribute alone.
    dropAbsent(slot, attr, presence);
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        const TQShmKeyMark& m = record(r)->defaultRefused[slot];
        // An emptied mark is all zeros and would match a zero attribute; the second test keeps it
        // from counting as a refusal.
        if (memcmp(m.attr, attr, TQ_SHM_ATTR_LEN) == 0 && !attrIsZero(m.attr))
            return 1;
    }
    return 0;
}

unsigned long TokenKernelShmApi_DropEncPin(void* hDevice, const unsigned char* data,
                                           unsigned long len)
{
    // Tested here too, before the handle is resolved, so a missing segment is reported ahead of
    // any handle error.
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    unsigned long rc = slotAndAttr(hDevice, &slot, attr);
    return rc != 0 ? rc : TokenKernelShmApi_DropEncPinBySlot(slot, attr, data, len);
}

unsigned long TokenKernelShmApi_MarkDefaultRefused(void* hDevice)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    unsigned long rc = slotAndAttr(hDevice, &slot, attr);
    return rc != 0 ? rc : TokenKernelShmApi_MarkDefaultRefusedBySlot(slot, attr);
}

unsigned long TokenKernelShmApi_DefaultRefused(void* hDevice)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    unsigned long rc = slotAndAttr(hDevice, &slot, attr);
    return rc != 0 ? rc : TokenKernelShmApi_DefaultRefusedBySlot(slot, attr);
}
