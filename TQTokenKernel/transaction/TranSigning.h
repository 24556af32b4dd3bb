// Transaction signing on the key: the transaction goes to the key in blocks,
// the key shows it and signs once its holder has pressed the button; the host
// polls for the signature. The key keeps the transaction's state; each call
// holds the card lock for its own exchange only.
#ifndef TQ_TRAN_SIGNING_H
#define TQ_TRAN_SIGNING_H

namespace transigning
{
// Starts a transaction with the key pair of hKey and the hash id.
unsigned long NegotiateTransaction(void* hKey, unsigned long hashAlgId);
// One block (numbered from 1, at most 192 bytes); the key's answer bytes, if
// any, go to reply.
unsigned long SignTransaction(void* hKey, unsigned long blockNo, const unsigned char* data,
                              unsigned long len, unsigned char* reply, unsigned long* replyLen);
// The data are complete; the key shows them and waits for its button.
unsigned long TransactionEnd(void* hKey);
// The signature, or the state the key is in. Bytes the key answers are
// copied only into a buffer that holds them; a signature that does not fit
// (or has no buffer) gives 0x10000005 with its length.
unsigned long GetTranSignature(void* hKey, unsigned char* sig, unsigned long* sigLen);
// The button's state, asked with the header of the last command sent to this
// device; its answer bytes as for the signature.
unsigned long GetDevicePressStatus(void* hDevice, unsigned char* out, unsigned long* outLen);
// The signatures kept for a later fetch go (the last unbinding of the kernel
// in the process).
void ReleaseKeptSignatures();
}  // namespace transigning

#endif
