// The PIN and security commands as kernel results: argument checks, the
// builders, and the status words of each family turned into result codes.
// A builder's status word 0 (no answer) falls into each table's last row.
#ifndef TQ_SEC_MGR_APDU_H
#define TQ_SEC_MGR_APDU_H

#include "apdu/KorvelAPDU.h"

class CTQDevice;

class SecMgrAPDU
{
public:
    explicit SecMgrAPDU(CTQDevice* device) : m_pDevice(device), m_korvelAPDU(device) {}
    virtual ~SecMgrAPDU() {}

    unsigned long VerifyPin(unsigned long type, const unsigned char* pin, unsigned long len);
    unsigned long ChangePin(unsigned long type, const unsigned char* oldPin, unsigned long oldLen,
                            const unsigned char* newPin, unsigned long newLen);
    // Sends the two values joined.
    unsigned long UnlockPin(unsigned long type, const unsigned char* first, unsigned long firstLen,
                            const unsigned char* second, unsigned long secondLen);
    // Sends SHA-1 of the PIN.
    unsigned long InitPin(unsigned long type, const unsigned char* pin, unsigned long len);
    // The 6-byte PIN information record.
    unsigned long GetPinInfo(unsigned long type, unsigned char* out, unsigned long* outLen);
    // Tries left and the try limit from the PIN information record.
    unsigned long GetPinRemainRetryNum(unsigned long type, unsigned long* left, unsigned long* max);
    unsigned long GetCurrentSecurityStatus(unsigned char* out);
    unsigned long OperateSerialNumber(bool write, unsigned char* value, unsigned long* len);
    unsigned long GetCOSInfo(unsigned char* out, unsigned long* len);
    unsigned long SetCommLock();
    unsigned long FreeCommLock(unsigned char a, unsigned short value);
    unsigned long GetCommLockStatus(unsigned char* out, unsigned long* len);
    unsigned long GetCommLockStatusNoCrypto();

private:
    SecMgrAPDU(const SecMgrAPDU&) = delete;
    SecMgrAPDU& operator=(const SecMgrAPDU&) = delete;

    CTQDevice* m_pDevice;
    KorvelAPDU m_korvelAPDU;
};

#endif
