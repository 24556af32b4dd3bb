// Key objects (handle kind 3). The family hides where a key lives and
// computes: symmetric keys in host memory used through the software algorithm
// library's cipher objects, symmetric keys whose cipher runs on the card (SM1,
// SSF33), and key pairs whose private key lives on the card.
//
// The kernel's calls make key objects by algorithm id and use them through
// the virtual operations only. Key bytes are wiped when they are replaced and
// when the object goes.
//
// A key lives with the opening of its device: when the device is closed or its
// object destroyed, the key forgets it and its calls answer 0x10000004 (the
// caller still closes the key).
#ifndef TQ_KEY_H
#define TQ_KEY_H

#include <atomic>
#include <cstdint>

#include "CCipher.h"
#include "TQSecret.h"
#include "core/KernelHandle.h"

class CTQDevice;

class TQKey : public TQHandleObject
{
public:
    // The object for an algorithm id, or null for an id without a key class.
    static TQKey* CreateInstance(unsigned long algId);
    // The registry of live keys goes when none is left (the last unbinding
    // of the kernel in the process).
    static void ReleaseRegistry();

    ~TQKey() override;

    // Slots in this order.
    virtual unsigned long GenerateKey(const unsigned char* seed, unsigned long seedLen) = 0;
    virtual unsigned long Encrypt(unsigned long bFinal, const unsigned char* in,
                                  unsigned long inLen, unsigned char* out,
                                  unsigned long* outLen) = 0;
    virtual unsigned long Decrypt(unsigned long bFinal, const unsigned char* in,
                                  unsigned long inLen, unsigned char* out,
                                  unsigned long* outLen) = 0;
    virtual unsigned long GetKeyBuffer(unsigned char* out, unsigned long* outLen) = 0;
    virtual unsigned long ImportKey(TQKey* wrapKey, unsigned long flag, unsigned long keyUsage,
                                    const unsigned char* data, unsigned long len) = 0;
    // A new object of the same algorithm with copies of the key's fields and
    // bytes and a cipher object of its own; null on a memory failure.
    virtual TQKey* Duplicate() const = 0;
    // Key attributes by id; numbers travel as 8-byte values. The base has the
    // ids every key has (0, 1, 2, 3, 8); 0x10000004 for an id the key has not.
    virtual unsigned long GetAttr(unsigned long id, unsigned char* out, unsigned long* outLen);
    virtual unsigned long SetAttr(unsigned long id, const unsigned char* in, unsigned long inLen);
    // Whether the key's ciphers run in this process, never on the card (as
    // its fields always do for a symmetric key): they need no lock of the
    // card.
    virtual bool ComputesOnHost() const { return false; }

    unsigned long AlgId() const { return m_ulAlgID; }
    unsigned long KeyLenBits() const { return m_dwKeyLenBit; }
    unsigned long BlockLenBits() const { return m_ulBlockLenBit; }
    unsigned long Padding() const { return m_ulPadding; }
    void SetPadding(unsigned long padding) { m_ulPadding = padding; }
    bool OnToken() const { return m_bToken != 0; }
    void SetOnToken(unsigned long bToken) { m_bToken = bToken; }
    void SetHasKey() { m_wHasKey = 1; }
    bool IsKeyPair() const { return (m_ulAlgID & 0xF0000) != 0; }
    bool IsSymmetric() const { return (m_ulAlgID & 0xFF00) != 0; }
    void SetDevice(CTQDevice* device) { m_pDevice = device; }
    CTQDevice* Device() const { return m_pDevice; }
    // The key's device was closed or destroyed since the key was made on it.
    bool DeviceGone() const { return m_bDeviceGone; }
    bool HasKey() const { return m_wHasKey != 0; }

    // An 8-byte number by the two-call rule; an 8-byte input.
    static unsigned long NumberAttr(uint64_t value, unsigned char* out, unsigned long* outLen);
    static bool NumberIn(const unsigned char* in, unsigned long inLen, uint64_t* value);

protected:
    TQKey(unsigned long algId, unsigned long keyBits, unsigned long blockBits,
          unsigned long padding, bool onToken);

    // Replaces the key bytes, wiping the old ones. false on a memory failure.
    bool setKeyBytes(const unsigned char* data, unsigned long len);
    // The fields every key has, and a copy of the key bytes, into a new object
    // of the same algorithm. false on a memory failure.
    bool copyBaseInto(TQKey* copy) const;

    unsigned long m_ulAlgID;
    unsigned long m_dwKeyLenBit;
    TQSecretBytes m_key;
    unsigned long m_ulBlockLenBit;
    unsigned long m_ulPadding;
    unsigned long m_bToken;
    CTQDevice* m_pDevice = nullptr;
    CCipher* m_pCipher = nullptr;
    unsigned short m_wHasKey = 0;
    std::atomic<bool> m_bDeviceGone{false};

private:
    // Every key made on the device forgets it (the device manager's handler).
    static void forgetDevice(CTQDevice* device, bool destroyed);
};

#endif
