// The program-id texts of the session-key segment, one per attribute index.
#include <cstring>

#include "CTQDevice.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "TQTwoCall.h"
#include "shm/ShmInternal.h"

using namespace tqshm;

// Stores and returns the program-id text of a key in the session-key segment, at the index its
// attribute has there. That index is shared with the session key, so either write may be the one
// that claims it. The lock is held from the index lookup to the end of the copy, since the index
// means nothing once the segment can change.
unsigned long TokenKernelShmApi_WriteProgramID(CTQDevice* device, const char* text,
                                               unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (device == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (len > TQ_SHM_PROGRAM_ID_MAX)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, attr);
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    if (text == nullptr || len == 0)
    {
        // Clearing only looks the index up; indexForWrite would use up a free one for a key that
        // has nothing stored.
        long k = indexOfAttr(attr);
        if (k >= 0)
            memset(&g_pSessionShm->programId[k], 0, sizeof g_pSessionShm->programId[k]);
        return 0;
    }
    long k = indexForWrite(attr);
    // Either the attribute is zero or every index belongs to another key.
    if (k < 0)
        return TQ_ERROR_INVALID_ARG;
    TQShmProgramId& record = g_pSessionShm->programId[k];
    memset(record.text, 0, sizeof record.text);
    memcpy(record.text, text, len);
    record.length = len;
    return 0;
}

unsigned long TokenKernelShmApi_ReadProgramIDByAttr(const unsigned char* attr,
                                                    unsigned long attrLen, char* out,
                                                    unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned char key[TQ_SHM_ATTR_LEN];
    attrKey(attr, attrLen, key);
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    long k = indexOfAttr(key);
    // An unknown key is an error, whereas a known key without a text gives a stored length of 0.
    if (k < 0)
        return TQ_ERROR_INVALID_ARG;
    const TQShmProgramId& record = g_pSessionShm->programId[k];
    // The length comes from shared memory and is capped, so the copy stays inside the text field.
    unsigned long stored =
        record.length > TQ_SHM_PROGRAM_ID_MAX ? TQ_SHM_PROGRAM_ID_MAX : record.length;
    return TQTwoCallCopy(record.text, stored, out, len);
}

unsigned long TokenKernelShmApi_ReadProgramID(void* hDevice, char* out, unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned char attr[TQ_SHM_PROGRAM_ID_MAX] = {0};
    unsigned long attrLen = sizeof attr;
    unsigned long rc = TQToken_GetDeviceAttr(hDevice, kDeviceAttrRecord, attr, &attrLen);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_ReadProgramIDByAttr(attr, attrLen, out, len);
}
