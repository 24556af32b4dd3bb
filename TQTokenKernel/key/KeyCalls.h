// The key, cipher and key-pair calls behind the TQToken_ key exports: handle
// and argument checks, the card lock for every call that may reach the key,
// and the work of the key objects.
#ifndef TQ_KEY_CALLS_H
#define TQ_KEY_CALLS_H

namespace keycalls
{
// len must not be 0. hDevice matters only when the random bytes are to come from the card.
unsigned long GenRandom(void* hDevice, unsigned long len, unsigned long bOnCard,
                        unsigned char* out);
// seed and seedLen go to the key object as given. The new handle is released with CloseKey.
unsigned long GenSessionKey(void* hDevice, unsigned long algId, unsigned long keyLenBit,
                            const unsigned char* seed, unsigned long seedLen, unsigned long bToken,
                            void** hKey);
// Call with a null pubOut to learn the length, then again with the buffer to make the pair.
unsigned long GenTempKey(void* hDevice, void** hKey, unsigned char* pubOut, unsigned long* pubLen);
// Set *hKey to null for a new pair, or to an existing pair's handle to replace that pair in place.
unsigned long GenAsymKey(void* hDevice, unsigned long algId, unsigned long bits,
                         unsigned long keyUsage, unsigned long bToken, void** hKey);
// hWrapKey may be null. Once the arguments pass, *hKey is null unless the import succeeds.
unsigned long ImportKey(void* hDevice, void* hWrapKey, unsigned long flag, unsigned long algId,
                        unsigned long keyUsage, const unsigned char* blob, unsigned long blobLen,
                        void** hKey);
// Also works after the key's device was closed, when the other calls on the handle are refused.
unsigned long CloseKey(void* hKey);
unsigned long DuplicateObject(void* hKey, void** hNew);
unsigned long GetKeyAttr(void* hKey, unsigned long id, unsigned char* out, unsigned long* outLen);
unsigned long SetKeyAttr(void* hKey, unsigned long id, const unsigned char* in,
                         unsigned long inLen);
// out and outLen are both required, here and in Decrypt.
unsigned long Encrypt(void* hKey, unsigned long bFinal, const unsigned char* in,
                      unsigned long inLen, unsigned char* out, unsigned long* outLen);
unsigned long Decrypt(void* hKey, unsigned long bFinal, const unsigned char* in,
                      unsigned long inLen, unsigned char* out, unsigned long* outLen);
// Needs a key pair; a symmetric key's handle is an invalid argument, also for VerifyHash and
// VerifyKeyPair.
unsigned long SignHash(void* hKey, unsigned long flag, unsigned long hashAlgId,
                       const unsigned char* hash, unsigned long hashLen, unsigned char* sig,
                       unsigned long* sigLen);
unsigned long VerifyHash(void* hKey, unsigned long flag, unsigned long hashAlgId,
                         const unsigned char* hash, unsigned long hashLen, const unsigned char* sig,
                         unsigned long sigLen);
unsigned long VerifyKeyPair(void* hKey);
// Takes SM2 keys only.
unsigned long GetSM3DigestZA(void* hKey, unsigned char* out, unsigned long* outLen);
// keyIndex starts at 1, and mode selects the pair, its container entry or a pair without a
// container.
unsigned long DeleteKeyPair(void* hDevice, unsigned long keyIndex, unsigned long mode);
unsigned long OpenKeyPairByIndex(void* hDevice, unsigned long keyIndex, void** hKey);
// The indexes it reports are those OpenKeyPairByIndex can open and mode 4 of DeleteKeyPair can
// erase.
unsigned long ListKeyPairsOutOfContainers(void* hDevice, unsigned long* mask);
unsigned long BirthIDSignHash(void* hDevice, unsigned long keyIndex, const unsigned char* data,
                              unsigned long dataLen, unsigned char* sig, unsigned long* sigLen);
}  // namespace keycalls

#endif
