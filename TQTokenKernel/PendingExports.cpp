// The exports that later parts of the kernel fill in: until then each
// answers 0x10000008 (operation not supported), so that the loaders find
// every name they bind from the start.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

// Answers each call with one fixed result code and does nothing else: no parameter is named, so no
// handle is read, no buffer is filled and no state is kept between calls. The code is nonzero, and
// callers must test it before they use an output argument. Giving one of these names a real body
// in another source means deleting its stub here, or the link fails on a duplicate symbol. The
// block sets C linkage, so its symbols carry no parameter types; the last exports are defined
// after it.
extern "C"
{
    // Neither pointer is written through, so a caller must not walk a list on the strength of
    // variables it never initialised.
    TQ_EXPORT unsigned long TQToken_EnumDevice(unsigned long*, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Has no argument to say what should be released, and EnumDevice stores nothing that would
    // need it.
    TQ_EXPORT unsigned long TQToken_DestroyEnum(void)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // C linkage allows no overloads, so the variants that open by name, by handle and by slot each
    // need a name of their own.
    TQ_EXPORT unsigned long TQToken_OpenDeviceByName(const char*, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Unlike the other open calls it has no output pointer, so the result code is all it can
    // report.
    TQ_EXPORT unsigned long TQToken_OpenDeviceByHandle(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The variable behind void** keeps its old value; a caller that starts it at null can see that
    // nothing was opened.
    TQ_EXPORT unsigned long TQToken_OpenDeviceBySlotID(unsigned long, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The number comes last here, after the output pointer, while OpenDeviceBySlotID takes its
    // number first.
    TQ_EXPORT unsigned long TQToken_OpenDeviceByNameAndSetSlotID(const char*, void**, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Nothing is closed or freed. Null or an already closed handle gives the same answer, since
    // the handle is not looked at.
    TQ_EXPORT unsigned long TQToken_CloseDevice(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // A length variable preset to the buffer's capacity still holds that capacity afterwards and
    // must not be read as a count of bytes received.
    TQ_EXPORT unsigned long TQToken_ResetDevice(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Returns at once without waiting, so a loop that calls it until something changes would spin
    // unless it stops on failure.
    TQ_EXPORT unsigned long TQToken_GetDeviceChange(unsigned long, long*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Has the same parameter list as GetContainerAttr. Handles are plain void*, so the compiler
    // accepts the wrong kind of handle in either call.
    TQ_EXPORT unsigned long TQToken_GetDeviceAttr(void*, unsigned long, unsigned char*,
                                                  unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Takes no argument while RemoveDevice takes a string, so the two are not mirror images of
    // each other.
    TQ_EXPORT unsigned long TQToken_AddDevice(void)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_RemoveDevice(const char*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // No device is contacted, so its security state is the same before and after the call.
    TQ_EXPORT unsigned long TQToken_ExternalAuth(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The result is a code, not a yes or no: being nonzero, it would read as yes if used as a
    // truth value.
    TQ_EXPORT unsigned long TQToken_IsSupportDev(const char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // No configuration is read, and the structure keeps whatever the caller put in it.
    TQ_EXPORT unsigned long TQToken_GetCCIDDeviceInfoFromConfigFile(TQ_CCID_DEVICE_INFO*,
                                                                    unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_SendIdle(void*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The return value is the only way out for an answer, so the error code must not be taken for
    // a channel type.
    TQ_EXPORT unsigned long TQToken_GetDeviceChannelType(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_SetTokenDisplayLang(void*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Ends in the same two pointer types as EnumDevice, after a handle and a number.
    TQ_EXPORT unsigned long TQToken_EnumContainer(void*, unsigned long, unsigned long*, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_OpenContainer(void*, const char*, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_CloseContainer(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Shares its signature with CloseContainer, so only the name tells the two apart.
    TQ_EXPORT unsigned long TQToken_CloseAllContainer(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Creates nothing and sets no handle, which leaves the caller nothing to close.
    TQ_EXPORT unsigned long TQToken_CreateContainer(void*, const char*, unsigned long, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_DeleteContainerByHandle(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Takes a handle as well as the string, while the variant by handle takes a single pointer.
    TQ_EXPORT unsigned long TQToken_DeleteContainerByName(void*, const char*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_UpdateContainer(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetContainerAttr(void*, unsigned long, unsigned char*,
                                                     unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The buffer is const and the length comes by value, the reverse of GetContainerAttr, so
    // nothing could be handed back through them.
    TQ_EXPORT unsigned long TQToken_SetContainerAttr(void*, unsigned long, const unsigned char*,
                                                     unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The PIN is not read, copied or sent. The failure therefore says nothing about whether the
    // PIN is right.
    TQ_EXPORT unsigned long TQToken_VerifyPin(void*, unsigned long, const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_ChangePin(void*, unsigned long, const char*, unsigned long,
                                              const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Has the same parameter list as ChangePin, so calling one in place of the other compiles.
    TQ_EXPORT unsigned long TQToken_UnlockPin(void*, unsigned long, const char*, unsigned long,
                                              const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // A caller that shows the number without testing the result shows its own starting value.
    TQ_EXPORT unsigned long TQToken_GetPinRetryNum(void*, unsigned long, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetPinInfo(void*, unsigned long, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetPinStatus(void*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Accepts any arguments, but with no named parameter before the ellipsis there is none to name
    // in va_start. A body that needs the values wants a fixed parameter list first; under C
    // linkage that leaves the symbol name as it is.
    TQ_EXPORT unsigned long TQToken_SetPinStatus(...)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_CheckPinLockOrUnChange(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The failure means neither that the status is met nor that it is not; callers have to treat
    // it as unknown.
    TQ_EXPORT unsigned long TQToken_IsMeetSecurityStatus(void*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Has the same parameter list as InitToken, three strings each followed by a number, so the
    // two can be swapped without a compile error.
    TQ_EXPORT unsigned long TQToken_InitTokenPin(void*, const char*, unsigned long, const char*,
                                                 unsigned long, const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Two numbers follow the first string and its number where InitToken has a second string, so
    // arguments cannot be carried over by position.
    TQ_EXPORT unsigned long TQToken_InitTokenOther(void*, const char*, unsigned long, unsigned long,
                                                   unsigned long, const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_InitToken(void*, const char*, unsigned long, const char*,
                                              unsigned long, const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Stores nothing, so a later ReadShmPin has no text to give back.
    TQ_EXPORT unsigned long TQToken_WriteShmPin(void*, const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Takes one unsigned long by pointer and another by value after the buffer, so their order
    // matters to callers.
    TQ_EXPORT unsigned long TQToken_ReadShmPin(void*, char*, unsigned long*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The buffer is not filled, not even with zeros, and a caller that ignores the result goes on
    // with whatever bytes were there. TokenHelp::GenerateRand is separate and does draw random
    // bytes.
    TQ_EXPORT unsigned long TQToken_GenRandom(void*, unsigned long, unsigned long, unsigned char*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // No key object is made and the last pointer's target is not set, so there is no handle for
    // CloseKey to take.
    TQ_EXPORT unsigned long TQToken_GenSessionKey(void*, unsigned long, unsigned long,
                                                  const unsigned char*, unsigned long,
                                                  unsigned long, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GenAsymKey(void*, unsigned long, unsigned long, unsigned long,
                                               unsigned long, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Two handles come first, both plain void*, so swapping them compiles; the caller has to keep
    // their order.
    TQ_EXPORT unsigned long TQToken_ImportKey(void*, void*, unsigned long, unsigned long,
                                              unsigned long, const unsigned char*, unsigned long,
                                              void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_CloseKey(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // No copy is made and no reference is counted: the caller still holds just the handle it
    // passed.
    TQ_EXPORT unsigned long TQToken_DuplicateObject(void*, unsigned long, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Takes two handles, where GetContainerAttr and GetDeviceAttr take one.
    TQ_EXPORT unsigned long TQToken_GetKeyAttr(void*, void*, unsigned long, unsigned char*,
                                               unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_SetKeyAttr(void*, void*, unsigned long, const unsigned char*,
                                               unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // A first call with a null buffer to learn the size fails too, and the length variable is not
    // updated. Decrypt has the same parameter list.
    TQ_EXPORT unsigned long TQToken_Encrypt(void*, unsigned long, const unsigned char*,
                                            unsigned long, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_Decrypt(void*, unsigned long, const unsigned char*,
                                            unsigned long, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Has one number more than Encrypt in front of the input buffer.
    TQ_EXPORT unsigned long TQToken_SignHash(void*, unsigned long, unsigned long,
                                             const unsigned char*, unsigned long, unsigned char*,
                                             unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // This failure is no verdict on a signature, since nothing is compared; callers must keep it
    // apart from a mismatch.
    TQ_EXPORT unsigned long TQToken_VerifyHash(void*, unsigned long, unsigned long,
                                               const unsigned char*, unsigned long,
                                               const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetSM3DigestZA(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_MessageDigest(void*, const unsigned char*, unsigned long,
                                                  unsigned long, unsigned long, unsigned char*,
                                                  unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Takes no device handle, only a number and the place for the new object. That place is not
    // set, so HashUpdate and HashFinal get no object from here.
    TQ_EXPORT unsigned long TQToken_CreateHashObject(unsigned long, void**)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Keeps none of the input, so repeated calls do not add up to anything HashFinal could return.
    TQ_EXPORT unsigned long TQToken_HashUpdate(void*, const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_HashFinal(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The spelling is the exported symbol itself: a loader that binds this name at run time finds
    // it only while the letters stay as they are.
    TQ_EXPORT unsigned long TQToken_DestoryObject(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_DeleteKeyPair(void*, unsigned long, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_ReadCert(void*, unsigned long, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Stores nothing, so a certificate already present is neither replaced nor removed.
    TQ_EXPORT unsigned long TQToken_WriteCert(void*, unsigned long, const unsigned char*,
                                              unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Shares its parameter list with WriteCert and DeleteMemCert, so the compiler does not catch a
    // mix-up between storing and deleting.
    TQ_EXPORT unsigned long TQToken_DeleteUserCert(void*, unsigned long, const unsigned char*,
                                                   unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Has no handle parameter, and its second number follows the length pointer;
    // ReadMemCertByIndex takes both numbers first.
    TQ_EXPORT unsigned long TQToken_ReadMemCert(unsigned long, unsigned char*, unsigned long*,
                                                unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_ReadMemCertByIndex(unsigned long, unsigned long, unsigned char*,
                                                       unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_DeleteMemCert(void*, unsigned long, const unsigned char*,
                                                  unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Clears nothing: success must be seen in the result before old data is taken to be gone.
    TQ_EXPORT unsigned long TQToken_ClearMemInfo(unsigned long, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Two text buffers, each with its own length pointer; SetAccelerate takes the same pairs as
    // const text with lengths by value.
    TQ_EXPORT unsigned long TQToken_GetAccelerate(void*, char*, unsigned long*, char*,
                                                  unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_SetAccelerate(void*, const char*, unsigned long, const char*,
                                                  unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // This export and the next three share one parameter list, so only the name says which action
    // is meant.
    TQ_EXPORT unsigned long TQToken_RegUserCert(void*, const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_UnRegUserCert(void*, const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_RegCertToStore(void*, const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_RegCACert(void*, const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Needs no handle, just the bytes and their length. The nonzero code does not mean that a
    // certificate is self-signed.
    TQ_EXPORT unsigned long TQToken_IsSignSelf(const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // As with GetDeviceChannelType, there is no output pointer, so the error code must not be read
    // as an id.
    TQ_EXPORT unsigned long TQToken_GetProgramID(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_IsTranHashMeth(unsigned long, const unsigned char*,
                                                   unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Ends in two output buffers with a length pointer each; a caller has to keep the pairs
    // together, as both have the same types.
    TQ_EXPORT unsigned long TQToken_IsTranHashMethByHandle(void*, void*, unsigned long,
                                                           const unsigned char*, unsigned long,
                                                           unsigned long, unsigned char*,
                                                           unsigned long*, unsigned char*,
                                                           unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_NegotiateTransaction(void*, unsigned long, unsigned long,
                                                         unsigned long, const unsigned char*,
                                                         unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_SignTransaction(void*, unsigned long, const unsigned char*,
                                                    unsigned long, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // NegotiateTransaction and SignTransaction begin nothing here, so there is no transaction to
    // end.
    TQ_EXPORT unsigned long TQToken_TransactionEnd(void*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetTranSignature(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetDevicePressStatus(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Takes no handle, so a call cannot say which device it means.
    TQ_EXPORT unsigned long TQToken_CancelTransaction(void)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetTokenInfo(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // No terminating zero is written either, so the char buffer must not be used as a string after
    // the failure.
    TQ_EXPORT unsigned long TQToken_GetTokenLabel(void*, char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_SetTokenLabel(void*, const char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetDeviceSerialNumber(void*, char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetCOSInfo(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetBirthID(void*, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // Has the same parameter list as SignTransaction.
    TQ_EXPORT unsigned long TQToken_BirthIDSignHash(void*, unsigned long, const unsigned char*,
                                                    unsigned long, unsigned char*, unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_GetPKCSObjectInfo(void*, unsigned long, unsigned char*,
                                                      unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_SetPKCSObjectInfo(void*, unsigned long, const unsigned char*,
                                                      unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    // The last length is a pointer here and a value in WriteBinFile.
    TQ_EXPORT unsigned long TQToken_ReadBinFile(void*, unsigned long, unsigned long, unsigned char*,
                                                unsigned long*)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

    TQ_EXPORT unsigned long TQToken_WriteBinFile(void*, unsigned long, unsigned long,
                                                 const unsigned char*, unsigned long)
    {
        return TQ_ERROR_NOT_SUPPORTED;
    }

}  // extern "C"

// Stands outside the extern "C" block: its linkage follows an earlier declaration if there is one
// and is C++ otherwise, which puts the parameter types into the symbol. Changing a parameter can
// then change the name that loaders look up. No lock is taken, so callers get no exclusion from
// it.
TQ_EXPORT unsigned long TQToken_SetCommLock(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT unsigned long TQToken_FreeCommLock(void*, unsigned char, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT unsigned long TQToken_GetCommLockStatus(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT unsigned long TQToken_DeleteAllContainer(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

// Takes any arguments, like SetPinStatus, but under C++ linkage a fixed parameter list would also
// change the exported symbol.
TQ_EXPORT unsigned long TQToken_InitTokenEx(...)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

// Has the same parameter list as VerifyPin, though it is defined outside the C linkage block.
TQ_EXPORT unsigned long TQToken_VerifyPin_Force(void*, unsigned long, const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

// Has two outputs, a pointer through void** and bytes through the buffer and its length; neither
// is set.
TQ_EXPORT unsigned long TQToken_GenTempKey(void*, void**, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT unsigned long TQToken_DeleteTempKey(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT unsigned long TQToken_VerifyKeyPair(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT unsigned long TQToken_ChangeLifeCycle(void*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
