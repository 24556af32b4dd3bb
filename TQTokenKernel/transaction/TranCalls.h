// The transaction format calls behind the TQToken_ exports: the key's program
// id, and whether data to be signed are a transaction the key must show and
// confirm, with what goes to the key and what the host displays.
#ifndef TQ_TRAN_CALLS_H
#define TQ_TRAN_CALLS_H

namespace trancalls
{
// The program id of the device's key; 0 when unknown or unreadable.
unsigned long GetProgramID(void* hDevice);

// With data: 1 for a complete bank package; without: 1 when TranHashMeth
// names the hash id (SHA-1, SHA-256, SM3).
unsigned long IsTranHashMeth(unsigned long hashAlgId, const unsigned char* data, unsigned long len);

// 1 when the data are a transaction for the key's program, with the bytes for
// the key in toCard and the display list in display (each by its length
// pointer: a null buffer asks for the length, a short one gets length 0);
// else 0 with both lengths 0.
unsigned long IsTranHashMethByHandle(void* hDevice, void* hKey, unsigned long hashAlgId,
                                     const unsigned char* data, unsigned long len,
                                     unsigned char* toCard, unsigned long* toCardLen,
                                     unsigned char* display, unsigned long* displayLen);
}  // namespace trancalls

#endif
