// Key pairs. The private key lives in a key-pair file of the card (0x3000 |
// index); its public key is cached in a host blob read from the card on
// first use. An SM2 key that does not live on the card (a temporary key) keeps
// its pair in wiping buffers of its own and computes with the kernel's
// software SM2.
#ifndef TQ_ASYM_KEY_H
#define TQ_ASYM_KEY_H

#include "TQKeyBlobs.h"
#include "core/TokenHelp.h"
#include "key/TQKey.h"

#define TQ_KEY_INDEX_NONE 0xFFFFFFFFUL

class TQAsymKey : public TQKey
{
public:
    virtual unsigned long SignHash(unsigned long flag, unsigned long hashAlgId,
                                   const unsigned char* hash, unsigned long hashLen,
                                   unsigned char* sig, unsigned long* sigLen) = 0;
    // 0 for a valid signature, TQ_ERROR_ALL_ONES for another one.
    virtual unsigned long VerifyHash(unsigned long flag, unsigned long hashAlgId,
                                     const unsigned char* hash, unsigned long hashLen,
                                     const unsigned char* sig, unsigned long sigLen) = 0;
    virtual unsigned long TransSignInit(unsigned long hashAlgId) = 0;
    // 0 when the card confirms the pair of the index, else TQ_ERROR_ALL_ONES.
    virtual unsigned long VerifyKeyPair();
    virtual unsigned long Sign(unsigned long, unsigned long, const unsigned char*, unsigned long,
                               unsigned char*, unsigned long*)
    {
        return 0;
    }

    unsigned long KeyUsage() const { return m_dwKeySpec; }
    void SetKeyUsage(unsigned long usage) { m_dwKeySpec = usage; }
    unsigned long Index() const { return m_dwIndex; }
    void SetIndex(unsigned long index) { m_dwIndex = index; }
    bool HasIndex() const { return m_dwIndex <= TQ_MAX_KEY_INDEX; }
    void SetKeyLenBits(unsigned long bits) { m_dwKeyLenBit = m_ulBlockLenBit = bits; }
    // Adds 4 (usage) and 5 (card index); 1 and 3 of a key whose length is
    // still 0 read its public key first.
    unsigned long GetAttr(unsigned long id, unsigned char* out, unsigned long* outLen) override;
    // A free card index for the algorithm and the key's bits, checked against
    // the container table and against the card (an index the card holds a
    // pair for is taken even when no container names it yet). Run it and
    // the generation or import that uses the index under one card lock.
    unsigned long ChooseIndex(unsigned long* index);
    // The object for a container's pair: on the card, its index and usage,
    // the public key read on first use.
    void BindCardPair(CTQDevice* device, unsigned long index, unsigned long usage);

protected:
    TQAsymKey(unsigned long algId, unsigned long keyBits, unsigned long padding);

    // A new object of the pair's class with this one's fields; null (and the
    // object freed) on a memory failure.
    TQKey* finishCopy(TQAsymKey* copy) const;
    // The usage byte the card takes: keyUsage when it is 1 or 2, else 1.
    static unsigned long usageOf(unsigned long keyUsage)
    {
        return keyUsage == 1 || keyUsage == 2 ? keyUsage : 1;
    }

    unsigned long m_dwKeySpec = 1;
    unsigned long m_dwIndex = TQ_KEY_INDEX_NONE;
};

class TQRSAKey : public TQAsymKey
{
public:
    TQRSAKey();

    unsigned long GenerateKey(const unsigned char* seed, unsigned long seedLen) override;
    unsigned long Encrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    unsigned long Decrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    unsigned long GetKeyBuffer(unsigned char* out, unsigned long* outLen) override;
    unsigned long ImportKey(TQKey* wrapKey, unsigned long flag, unsigned long keyUsage,
                            const unsigned char* data, unsigned long len) override;
    unsigned long SignHash(unsigned long flag, unsigned long hashAlgId, const unsigned char* hash,
                           unsigned long hashLen, unsigned char* sig,
                           unsigned long* sigLen) override;
    unsigned long VerifyHash(unsigned long flag, unsigned long hashAlgId, const unsigned char* hash,
                             unsigned long hashLen, const unsigned char* sig,
                             unsigned long sigLen) override;
    unsigned long TransSignInit(unsigned long hashAlgId) override;
    TQKey* Duplicate() const override;

private:
    // Reads the public key from the card when the blob's length is not the
    // key's. 0 or 0x10000406.
    unsigned long currentBlob();
    const R_RSA_PUBLIC_KEY& blob() const;
    unsigned long importCardPair(const unsigned char* data, unsigned long keyUsage);
};

class TQSM2Key : public TQAsymKey
{
public:
    // onToken false: a software key (temporary key).
    explicit TQSM2Key(bool onToken = true);

    unsigned long GenerateKey(const unsigned char* seed, unsigned long seedLen) override;
    unsigned long Encrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    // C1 || C3 || C2 first; any failure but a missing PIN tries the other
    // component order once.
    unsigned long Decrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    unsigned long GetKeyBuffer(unsigned char* out, unsigned long* outLen) override;
    unsigned long ImportKey(TQKey* wrapKey, unsigned long flag, unsigned long keyUsage,
                            const unsigned char* data, unsigned long len) override;
    unsigned long SignHash(unsigned long flag, unsigned long hashAlgId, const unsigned char* hash,
                           unsigned long hashLen, unsigned char* sig,
                           unsigned long* sigLen) override;
    unsigned long VerifyHash(unsigned long flag, unsigned long hashAlgId, const unsigned char* hash,
                             unsigned long hashLen, const unsigned char* sig,
                             unsigned long sigLen) override;
    unsigned long TransSignInit(unsigned long hashAlgId) override;
    unsigned long VerifyKeyPair() override;
    // The 32-byte Z value of the default user id: by the card for a key with an
    // index, on the host otherwise.
    unsigned long ComputeZA(unsigned char* out, unsigned long* outLen);
    TQKey* Duplicate() const override;
    // Logs the key's user in with the PIN cached for the device (mode
    // [PIN] CachePIN), in the PIN step's rule (pin/PinStep.h); 0 also when
    // the user PIN is verified already; else the step's answer.
    static unsigned long TQVerifyUPin(void* hDevice);

private:
    bool software() const { return m_bToken == 0; }
    // X || Y of the key, read from the card when the blob's length is not the key's.
    unsigned long publicKey(unsigned char* xy);
    unsigned long decryptOnce(const unsigned char* in, unsigned long inLen, unsigned char* out,
                              unsigned long* outLen);

    TQSecretArray<32> m_softPrivate;
    unsigned char m_softPublic[64] = {0};
};

#endif
