// The certificate cache of the kernel segment: 16 entries per slot, each a
// 2-byte big-endian length and the DER of at most 2046 bytes.
#include <cstring>

#include "CTQDevice.h"
#include "TQBytes.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "shm/ShmInternal.h"

namespace tqshm
{
namespace
{
// Reads, writes and clears certificates in shared memory, addressed by slot and by an index that
// counts from 1. Calls that take a device handle turn it into a slot through slotOf; writing and
// matched deletion then go on to their BySlot forms. Arguments are checked before the lock is
// taken, and entry bytes are touched only while a ShmLock is held. A stored length of zero marks
// an empty entry, so zeroing an entry is how it is deleted.
unsigned long certLength(const unsigned char* entry)
{
    unsigned long len = TQGetBE16(entry);
    // Another process may have written anything: never read past the entry.
    return len > TQ_SHM_CERT_MAX_LEN ? TQ_SHM_CERT_MAX_LEN : len;
}
}  // namespace

// Checks nothing itself: callers must have bounded slot and index first, as index 0 would land one
// entry before the slot's area. Slot 2, index 3 lies two slot sizes and two entry sizes into the
// segment.
unsigned char* certEntry(unsigned long slot, unsigned long index)
{
    return g_pKernelShm + slot * TQ_SHM_CERT_SLOT_SIZE + (index - 1) * TQ_SHM_CERT_ENTRY_SIZE;
}
}  // namespace tqshm

using namespace tqshm;

unsigned long TokenKernelShmApi_ReadCert(unsigned long slot, unsigned long index,
                                         unsigned char* out, unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (out == nullptr || len == nullptr || slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    if (index < 1 || index > TQ_SHM_CERT_ENTRIES)
        return TQ_ERROR_PIN_NOT_CACHED;
    // Room for the longest certificate is demanded whatever the entry holds: a 1000-byte buffer is
    // refused even for a 700-byte certificate, and *len then tells the size to bring.
    if (*len < TQ_SHM_CERT_MAX_LEN)
    {
        *len = TQ_SHM_CERT_MAX_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    const unsigned char* entry = certEntry(slot, index);
    unsigned long certLen = certLength(entry);
    TQ_LOG(1, "SlotReadCert  the dwSlotNO=%d the dwCertIndex=%d certificate len is %d",
           static_cast<int>(slot), static_cast<int>(index - 1), static_cast<int>(certLen));
    if (certLen == 0)
    {
        *len = 0;
        return TQ_ERROR_FAILED;
    }
    memcpy(out, entry + 2, certLen);
    *len = certLen;
    return 0;
}

unsigned long TokenKernelShmApi_WriteCertBySlot(unsigned long slot, unsigned long index,
                                                const unsigned char* data, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    // Index 0 succeeds without storing anything, even with null data; an index above the last
    // entry is an error.
    if (index == 0)
        return 0;
    if (index > TQ_SHM_CERT_ENTRIES)
        return TQ_ERROR_INVALID_ARG;
    TQ_LOG(1, "SlotWriteCert  the dwSlotNO=%d the dwCertIndex=%d certificate len is %d",
           static_cast<int>(slot), static_cast<int>(index - 1), static_cast<int>(len));
    if (len > TQ_SHM_CERT_MAX_LEN)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    if (len == 0 || data == nullptr)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    unsigned char* entry = certEntry(slot, index);
    // The whole entry is zeroed first, so no tail of a longer earlier certificate stays behind a
    // shorter one.
    memset(entry, 0, TQ_SHM_CERT_ENTRY_SIZE);
    // The cast loses nothing, since len was bounded above; 1500 is stored as 05 DC.
    TQPutBE16(entry, static_cast<uint16_t>(len));
    memcpy(entry + 2, data, len);
    return 0;
}

unsigned long TokenKernelShmApi_WriteCert(void* hDevice, unsigned long index,
                                          const unsigned char* data, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    // A device without a slot yields TQ_SHM_SLOT_COUNT here, which the BySlot call refuses as an
    // invalid argument.
    unsigned long rc = slotOf(hDevice, &slot);
    if (rc != 0)
        return rc;
    TQ_LOG(1,
           "##TokenKernelShmApi_WriteCert##  dwCertIndex=%d,dwCertLen=%d ,dwDevSlotNO = %d "
           ",hDev=%lx",
           static_cast<int>(index), static_cast<int>(len), static_cast<int>(slot),
           reinterpret_cast<unsigned long>(hDevice));
    return TokenKernelShmApi_WriteCertBySlot(slot, index, data, len);
}

unsigned long TokenKernelShmApi_DeleteSpecCertBySlot(unsigned long slot, unsigned long index,
                                                     const unsigned char* cert, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    if (index < 1 || index > TQ_SHM_CERT_ENTRIES || cert == nullptr || len == 0)
        return 0;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    unsigned char* entry = certEntry(slot, index);
    // Comparing lengths first keeps memcmp inside the entry, because certLength is capped. A
    // different certificate at this index stays, and the call still answers 0.
    if (certLength(entry) == len && memcmp(entry + 2, cert, len) == 0)
        memset(entry, 0, TQ_SHM_CERT_ENTRY_SIZE);
    return 0;
}

unsigned long TokenKernelShmApi_DeleteSpecCert(void* hDevice, unsigned long index,
                                               const unsigned char* cert, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned long rc = slotOf(hDevice, &slot);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_DeleteSpecCertBySlot(slot, index, cert, len);
}

unsigned long TokenKernelShmApi_ClearCert(void* hDevice, unsigned long index)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned long rc = slotOf(hDevice, &slot);
    if (rc != 0)
        return rc;
    // Checked here because this call addresses the entry itself, and slotOf can answer
    // TQ_SHM_SLOT_COUNT.
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    if (index < 1 || index > TQ_SHM_CERT_ENTRIES)
        return 0;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    memset(certEntry(slot, index), 0, TQ_SHM_CERT_ENTRY_SIZE);
    return 0;
}
