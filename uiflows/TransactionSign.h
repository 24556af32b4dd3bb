// Transaction signing: data the token kernel takes as a transaction go to
// the key in 192-byte blocks, the key shows them and the signature comes back
// after its button; other data are signed at once.
#ifndef TQ_UIFLOWS_TRANSACTION_SIGN_H
#define TQ_UIFLOWS_TRANSACTION_SIGN_H

#include "TQUIApi.h"

// Opens transaction mode on the key: *blocks = the number of 192-byte blocks
// of len (1 for 192 bytes or less). The kernel's result.
unsigned long TQSendTransNegotiateData(void* hKey, unsigned long hashAlgId,
                                       const unsigned char* data, unsigned long len,
                                       unsigned long* blocks);

// Sends the data block by block (numbered from 1; a failure cancels), ends
// the sending and fetches the signature into sig (*sigLen: its room, then
// the signature's length). 0x10000509 (or 0x10000504): the key shows the
// transaction and waits for its button (or the user PIN).
unsigned long CALLBACK_TransSignData(void* hKey, void* ignored, const unsigned char* data,
                                     unsigned long len, unsigned char* sig, unsigned long* sigLen);

// The worker of the dialog library's transaction-data window: the blocks
// only, the first failure or 0; the transaction is not ended.
unsigned long CALLBACK_WaitTransDataEvent(void* hKey, dialog_resource* res, unsigned char* data,
                                          unsigned long len);

namespace tqflows
{
// TQUIEx_TransDataSign. sig/sigLen as TQToken_SignHash's: a null sig asks
// for the length; on the transaction path a short one answers 0x10000005
// with the key's signature length before anything is sent. A transaction
// whose package for the key the kernel cannot build answers 0x10000008,
// nothing sent to the key.
unsigned long transDataSign(void* hDevice, void* hKey, unsigned long hashAlgId,
                            const unsigned char* data, unsigned long dataLen, unsigned char* sig,
                            unsigned long* sigLen);
}  // namespace tqflows

#endif
