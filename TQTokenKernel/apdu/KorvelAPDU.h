// The kernel's one road to the key. TransmitAPDU wraps a command in secure
// messaging when the key has a session key, hands it to the device object,
// opens the answer, follows the answers that announce more data (61 xx), a
// wrong length (6C xx) or a busy key (90 FD), and traces the exchange.
//
// The builders below make every command the kernel sends. Each returns the
// card's status word (SW1 high) and leaves the exchange's own result code in
// the thread's last error; status word 0 means that no answer came (the last
// error says why). Answer data go to the caller's buffer with their length; a
// buffer too small for them gives status word 0 with last error 0x10000005
// and the needed length.
//
// One object per operation, over a device object it does not own. The channel
// takes no lock of its own: the callers hold the card lock.
#ifndef TQ_KORVEL_APDU_H
#define TQ_KORVEL_APDU_H

#include <stdint.h>

#include <functional>

class ApduCommand;
class CTQDevice;

// Status words the kernel tells apart (SW1 high).
#define TQ_SW_OK              0x9000
#define TQ_SW_WAIT_BUTTON     0x9001
#define TQ_SW_PRESS_PENDING   0x9003
#define TQ_SW_ACCEPTED        0x9006
#define TQ_SW_BUSY            0x90FD
#define TQ_SW_SECURITY_STATUS 0x6982
// What the builders of commands the card set does not have answer.
#define TQ_SW_NO_COMMAND 0x0001

// Key-pair file of key pair n (0 to 30), and the form the private-key commands send.
#define TQ_KEYPAIR_FID(n)   (0x3000 | ((n)&0xFF))
#define TQ_PRIVATE_FID(fid) (((((fid) >> 8) | 0x30) << 8) | ((fid)&0xFF))

// PIN types: 0 the security officer's, 1 the user's.
#define TQ_PIN_SO   0
#define TQ_PIN_USER 1

// The five header bytes of the last command sent on a device (the press-status
// command repeats them), kept in the device object's kernel words.
struct ApduHistory
{
    bool valid;
    unsigned char header[5];
};
ApduHistory GetApduHistory(const CTQDevice* device);
void SetApduHistory(CTQDevice* device, const unsigned char* header);

// Seconds since the epoch of the device's last exchange (0: none yet).
uint64_t GetLastExchangeTime(const CTQDevice* device);

class KorvelAPDU
{
public:
    explicit KorvelAPDU(CTQDevice* device) : m_pDevice(device) {}

    // Called once when a wrapped command gets a bare status word back (the
    // key's session key is not the stored one): negotiates a new key for the
    // device and stores it. 0 on success.
    typedef unsigned long (*PFN_Renegotiate)(CTQDevice* device);
    static void SetRenegotiator(PFN_Renegotiate fn);

    // The busy polls and wrong-length fetches of one exchange stop after this
    // many milliseconds with 0x1001.
    static void SetWaitLimit(unsigned long milliseconds);
    static unsigned long GetWaitLimit();

    // One exchange. In: the plain command and *respLen, the capacity of resp.
    // Out on 0: the data without the status word, their length, and the status
    // word. 0x10000007 without a device object; 0x1001 when the key did not
    // answer or its answer did not open; the session-key read's error; 0x10000003,
    // 0x10000005 (a command too long to wrap, or an answer longer than resp).
    unsigned long TransmitAPDU(const unsigned char* cmd, unsigned long cmdLen, unsigned char* resp,
                               unsigned long* respLen, unsigned short* sw);
    // One exchange with wrapping, unwrapping and the answer handling; the answer
    // still ends with the status word.
    unsigned long PacketAPDU(const unsigned char* cmd, unsigned long cmdLen, unsigned char* resp,
                             unsigned long* respLen);
    // The command as it goes on the wire: wrapped under key when wrap is set,
    // else as built.
    static unsigned long EncAPDU(const unsigned char* cmd, unsigned long cmdLen, unsigned char* out,
                                 unsigned long* outLen, const unsigned char* key,
                                 unsigned long keyLen, bool wrap);

    // A built command through TransmitAPDU; the builders' common step.
    unsigned short Exchange(const ApduCommand& command, unsigned char* out = nullptr,
                            unsigned long* outLen = nullptr);

    // Device and identity.
    unsigned short GetAttr(unsigned char* out, unsigned long* outLen);
    unsigned short GetSerialNumber(unsigned char* out, unsigned long* outLen);
    unsigned short OperateSerialNumber(bool write, unsigned char* value, unsigned long* len);
    unsigned short GetDeviceChannelType();
    unsigned short SetDisplayLang(unsigned char lang);
    unsigned short ChangeLifeCycle(unsigned char state);
    unsigned short GetCurrentSecurityStatus(unsigned char* state);
    unsigned short GetCOSInfo(unsigned char* out, unsigned long* outLen);
    unsigned short ReadBirthIDValue(unsigned short offset, unsigned char le, unsigned char* out,
                                    unsigned long* outLen);
    unsigned short SM2BirthIDSignHash(unsigned long keyIndex, const unsigned char* value,
                                      unsigned char* out, unsigned long* outLen);

    // Files.
    unsigned short SelectFile(unsigned short fid);
    unsigned short ReadBin(unsigned short offset, unsigned char le, unsigned char* out,
                           unsigned long* outLen);
    unsigned short UpdateBin(unsigned short offset, const unsigned char* data, unsigned long len);
    unsigned short GetCertLength(unsigned long* length);
    unsigned short ReadCert(unsigned char* out, unsigned long* len);
    unsigned short WriteKey(const unsigned char* header, const unsigned char* key);

    // PINs (type 0 officer, 1 user). The PIN commands fetch their own
    // challenge; when the cryptogram cannot be computed nothing more is sent,
    // the status word is 0 and *cryptogramError holds the code.
    unsigned short GetChallenge(unsigned char le, unsigned char* out);
    unsigned short VerifyPin(unsigned long type, const unsigned char* pin, unsigned long len,
                             unsigned long* cryptogramError);
    unsigned short ChangePin(unsigned long type, const unsigned char* oldPin, unsigned long oldLen,
                             const unsigned char* newPin, unsigned long newLen,
                             unsigned long* cryptogramError);
    unsigned short UnlockPin(unsigned long type, const unsigned char* value, unsigned long len);
    unsigned short InitPin(unsigned long type, const unsigned char* pinHash);
    unsigned short GetPinInfo(unsigned long type, unsigned char* out, unsigned long* outLen);

    // Key pairs (n = key-pair number).
    static unsigned char KeyUsageByte(unsigned long flags, bool sm2);
    unsigned short GenerateRSAKey(unsigned long n, unsigned long bits, unsigned long flags);
    unsigned short GenerateSM2Key(unsigned long n, unsigned long flags);
    unsigned short UpdateRSAKeyPairInit(unsigned long n, unsigned long bits);
    unsigned short UpdateSM2KeyPairInit(unsigned long n);
    // part: 0x01 n or X, 0x02 e or Y, 0x04 p or D, 0x08 q, 0x10 dp, 0x20 dq, 0x40 qinv.
    unsigned short UpdateRSAPart(unsigned char part, const unsigned char* value, unsigned long len);
    unsigned short UpdateSM2Part(unsigned char part, const unsigned char* value, unsigned long len);
    unsigned short UpdateRSAPubKey_N(const unsigned char* v, unsigned long len);
    unsigned short UpdateRSAPubKey_E(const unsigned char* v, unsigned long len);
    unsigned short UpdateRSAPriKey_P(const unsigned char* v, unsigned long len);
    unsigned short UpdateRSAPriKey_Q(const unsigned char* v, unsigned long len);
    unsigned short UpdateRSAPriKey_Dp(const unsigned char* v, unsigned long len);
    unsigned short UpdateRSAPriKey_Dq(const unsigned char* v, unsigned long len);
    unsigned short UpdateRSAPriKey_Qinv(const unsigned char* v, unsigned long len);
    unsigned short UpdateSM2PubKey_X(const unsigned char* v, unsigned long len);
    unsigned short UpdateSM2PubKey_Y(const unsigned char* v, unsigned long len);
    unsigned short UpdateSM2PriKey_D(const unsigned char* v, unsigned long len);
    unsigned short UpdateKeyPairEnd();
    unsigned short ReadRSAPubKey_N(unsigned long n, unsigned long bits, unsigned char* out,
                                   unsigned long* outLen);
    unsigned short ReadSM2PubKey_X(unsigned long n, unsigned char* out, unsigned long* outLen);
    unsigned short ReadSM2PubKey_Y(unsigned long n, unsigned char* out, unsigned long* outLen);
    unsigned short VerifyKeyPair(unsigned long n);
    unsigned short EraseKeyPair(unsigned long n);
    // sign: true for a signature (C0 86), false for a decryption (C0 88).
    unsigned short RSAPriKeyCipher(bool sign, unsigned long n, unsigned long bits,
                                   const unsigned char* in, unsigned long inLen, unsigned char* out,
                                   unsigned long* outLen);
    unsigned short SM2Signature(unsigned long n, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen);
    unsigned short SM2PriKeyDecrypt(unsigned long n, const unsigned char* in, unsigned long inLen,
                                    unsigned char* out, unsigned long* outLen);
    unsigned short SM3Compress_ZA(unsigned long n, const unsigned char* userId, unsigned long idLen,
                                  unsigned char* out, unsigned long* outLen);
    // Operations the card set has no command for: nothing is sent.
    unsigned short SM2PubKeyEncrypt();
    unsigned short UpdateKey();
    unsigned short WriteTmpSymKey(unsigned long alg, const unsigned char* key, unsigned long len);

    // Transactions and the button.
    unsigned short TransSignInit(unsigned long n, unsigned short cardHashCode);
    unsigned short SendTransactionData(const unsigned char* data, unsigned long len,
                                       unsigned char* out, unsigned long* outLen);
    unsigned short GetTransactionSignature(unsigned char* out, unsigned long* outLen);
    unsigned short GetDevicePressStatus(unsigned char* out, unsigned long* outLen);
    unsigned short TransactionEnd();

    // Communication lock (always plain).
    unsigned short SetCommLock();
    unsigned short FreeCommLock(unsigned char a, unsigned short value);
    unsigned short GetCommLockStatus(unsigned char* out, unsigned long* outLen);
    unsigned short GetCommLockStatusNoCrypto();

private:
    unsigned long packet(const unsigned char* cmd, unsigned long cmdLen, unsigned char* resp,
                         unsigned long* respLen, bool* bareAnswer);
    // Makes the cryptogram of a PIN command from the 8-byte challenge.
    typedef std::function<unsigned long(const unsigned char* challenge, unsigned char* out,
                                        unsigned long* outLen)>
        PinCryptogram;
    unsigned short challengeCommand(unsigned char ins, unsigned long type,
                                    const PinCryptogram& cryptogram,
                                    unsigned long* cryptogramError);

    CTQDevice* m_pDevice;
};

#endif
