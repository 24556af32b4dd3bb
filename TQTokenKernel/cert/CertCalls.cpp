#include "cert/CertCalls.h"

#include <cstring>

#include "TQResultCodes.h"
#include "card/FileMgrAPDU.h"
#include "cert/CertValidity.h"
#include "container/Container.h"
#include "device/DeviceAccess.h"
#include "shm/TokenKernelShm.h"
#include "tokeninfo/TokenInfo.h"

namespace certcalls
{
namespace
{
// The index last read by this thread (0: none yet). The threads of one host
// share the process, and one thread's listing must not move another's.
thread_local unsigned long t_certPosition = 0;

unsigned long writeValidity(CTQDevice* device, const char* notBefore, unsigned long nbLen,
                            const char* notAfter, unsigned long naLen)
{
    unsigned char record[TQ_VALIDITY_RECORD_SIZE];
    certvalidity::BuildRecord(notBefore, nbLen, notAfter, naLen, record);
    return FileMgrAPDU(device).UpdateBin(TQ_FID_VALIDITY, 0, record, sizeof record);
}
}  // namespace

unsigned long ReadCert(void* hDevice, unsigned long index, unsigned char* out, unsigned long* len)
{
    if (len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                      [&](CTQDevice* d)
                      {
                          unsigned long rc = FileMgrAPDU(d).ReadCert(index, out, len);
                          // The cache keeps indices 1 to 16; others are not cached.
                          if (rc == 0 && out != nullptr && *len > 0)
                              TokenKernelShmApi_WriteCert(hDevice, index, out, *len);
                          return rc;
                      });
}

unsigned long WriteCert(void* hDevice, unsigned long index, const unsigned char* der,
                        unsigned long len)
{
    return WithDevice(
        hDevice, TQ_ERROR_INVALID_HANDLE,
        [&](CTQDevice* d)
        {
            // Checked before anything is written: the file and the cache
            // keep what they held.
            if (len > TQ_CERT_FILE_MAX)
                return TQ_ERROR_BUFFER_TOO_SMALL;
            // No certificate: the index's certificate is emptied (its pair
            // and container stay), the cache forgets it.
            if (der == nullptr && len == 0)
            {
                const unsigned char none = 0;
                unsigned long rc = FileMgrAPDU(d).WriteCert(index, &none, 0);
                if (rc == 0)
                    TokenKernelShmApi_ClearCert(hDevice, index);
                return rc;
            }
            char notBefore[TQ_VALIDITY_TIME_SIZE], notAfter[TQ_VALIDITY_TIME_SIZE];
            if (der == nullptr || !certvalidity::CertValidityTimes(der, len, notBefore, notAfter))
                return TQ_ERROR_FAILED;
            unsigned long rc = FileMgrAPDU(d).WriteCert(index, der, len);
            if (rc != 0)
                return rc;
            TokenKernelShmApi_WriteCert(hDevice, index, der, len);
            return writeValidity(d, notBefore, static_cast<unsigned long>(strlen(notBefore)),
                                 notAfter, static_cast<unsigned long>(strlen(notAfter)));
        });
}

unsigned long DeleteUserCert(void* hDevice, unsigned long index)
{
    bool written = false;
    unsigned long rc =
        WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                   [&](CTQDevice* d)
                   {
                       unsigned long r = Container::DropKeyIndex(d, index);
                       if (r != 0)
                           return r;
                       written = true;
                       FileMgrAPDU files(d);
                       const unsigned char none = 0;
                       files.WriteCert(index, &none, 0);
                       const unsigned char zeros[TQ_OBJECT_INFO_LEN] = {0};
                       if (index >= 1 && index <= TQ_OBJECT_INFO_COUNT)
                           files.UpdateBin(TQ_FID_OBJECT_INFO, (index - 1) * TQ_OBJECT_INFO_LEN,
                                           zeros, sizeof zeros);
                       return r;
                   });
    // After the card lock: the cache has its own lock.
    if (written)
        TokenKernelShmApi_ClearCert(hDevice, index);
    return rc;
}

unsigned long DeleteMemCert(void* hDevice, unsigned long index, const unsigned char* cert,
                            unsigned long len)
{
    return TokenKernelShmApi_DeleteSpecCert(hDevice, index, cert, len);
}

unsigned long ClearMemInfo(unsigned long slot, unsigned long flags)
{
    // The slot's key may be gone already (the key daemon clears a removed
    // slot): its attribute record comes from the slot map. A process whose
    // map never held the slot still clears the slot's certificates and PINs;
    // only the session key, kept by the key's attribute, cannot be named.
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    unsigned char attr[32];
    const bool known = g_devMgr.SlotAttr(static_cast<int64_t>(slot), attr);
    return TokenKernelShmApi_ClearMemInfoBySlot(slot, known ? attr : nullptr, flags & 1);
}

unsigned long GetAccelerate(void* hDevice, char* notBefore, unsigned long* nbLen, char* notAfter,
                            unsigned long* naLen)
{
    if (nbLen == nullptr || naLen == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    return WithDevice(
        hDevice, TQ_ERROR_INVALID_HANDLE,
        [&](CTQDevice* d)
        {
            if (notBefore == nullptr || notAfter == nullptr)
            {
                *nbLen = *naLen = 0;
                return 0UL;
            }
            if (*nbLen < TQ_VALIDITY_RECORD_SIZE || *naLen < TQ_VALIDITY_RECORD_SIZE)
            {
                *nbLen = *naLen = TQ_VALIDITY_RECORD_SIZE;
                return TQ_ERROR_BUFFER_TOO_SMALL;
            }
            unsigned char record[TQ_VALIDITY_RECORD_SIZE];
            unsigned long n = sizeof record;
            unsigned long rc = FileMgrAPDU(d).ReadBin(TQ_FID_VALIDITY, 0, record, &n);
            if (rc != 0)
                return rc;
            char nb[TQ_VALIDITY_TEXT_FIELD + 1], na[TQ_VALIDITY_TEXT_FIELD + 1];
            size_t nbl = 0, nal = 0;
            if (n != sizeof record || !certvalidity::ParseRecord(record, nb, &nbl, na, &nal))
                return TQ_ERROR_CERT_VALIDITY_RECORD;
            memcpy(notBefore, nb, nbl + 1);
            memcpy(notAfter, na, nal + 1);
            *nbLen = static_cast<unsigned long>(nbl);
            *naLen = static_cast<unsigned long>(nal);
            return 0UL;
        });
}

unsigned long SetAccelerate(void* hDevice, const char* notBefore, unsigned long nbLen,
                            const char* notAfter, unsigned long naLen)
{
    if (notBefore == nullptr || notAfter == nullptr || nbLen < 1 || naLen < 1 ||
        nbLen > TQ_VALIDITY_TEXT_MAX || naLen > TQ_VALIDITY_TEXT_MAX)
        return TQ_ERROR_INVALID_HANDLE;
    return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                      [&](CTQDevice* d)
                      { return writeValidity(d, notBefore, nbLen, notAfter, naLen); });
}

unsigned long ReadMemCert(unsigned long slot, unsigned char* out, unsigned long* len,
                          unsigned long bFirst)
{
    if (out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long room = *len;
    unsigned long index = (bFirst & 0xFFFF) != 0 ? 1 : t_certPosition + 1;
    unsigned long rc = 0;
    for (;; ++index)
    {
        *len = room;
        rc = TokenKernelShmApi_ReadCert(slot, index, out, len);
        // An empty entry (0x10000001) is a deleted certificate, not the end;
        // past index 16 the cache answers 0x10000200.
        if (rc != TQ_ERROR_FAILED)
            break;
    }
    // A buffer too small reads nothing: the position stays for the retry.
    if (rc != TQ_ERROR_BUFFER_TOO_SMALL && rc != TQ_ERROR_INVALID_ARG)
        t_certPosition = index;
    return rc;
}

unsigned long ReadMemCertByIndex(unsigned long slot, unsigned long index, unsigned char* out,
                                 unsigned long* len)
{
    return TokenKernelShmApi_ReadCert(slot, index, out, len);
}
}  // namespace certcalls
