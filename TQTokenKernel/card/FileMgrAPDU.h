// Card files, certificates, key writing and the birth-ID object as kernel
// results. Every operation leaves its result in the last error as well.
//
// The key has one current file for all its clients, so every operation that
// selects a file runs under the card lock (re-entrant for a caller that holds
// it already): a SELECT and the READ or UPDATE after it never interleave with
// another process's.
#ifndef TQ_FILE_MGR_APDU_H
#define TQ_FILE_MGR_APDU_H

#include "apdu/KorvelAPDU.h"

class CTQDevice;

// The file that is selected already (no SELECT is sent).
#define TQ_FID_CURRENT     0xFFFF
#define TQ_FID_TOKEN_INFO  0x0001
#define TQ_FID_CONTAINERS  0x0003
#define TQ_FID_OBJECT_INFO 0x0004
#define TQ_FID_VALIDITY    0x0005
#define TQ_FID_LONG_LABEL  0x000B
#define TQ_FID_CERT(n)     (0x8000 + (n))

class FileMgrAPDU
{
public:
    explicit FileMgrAPDU(CTQDevice* device) : m_pDevice(device), m_korvelAPDU(device) {}
    virtual ~FileMgrAPDU() {}

    unsigned long SelectFile(unsigned short fid);
    // len bytes from offset of the file (*len: wanted in, read out); out may
    // be null to count only.
    unsigned long ReadBin(unsigned short fid, unsigned long offset, unsigned char* out,
                          unsigned long* len);
    unsigned long UpdateBin(unsigned short fid, unsigned long offset, const unsigned char* data,
                            unsigned long len);
    // Certificate file n: a null out asks for the length.
    unsigned long ReadCert(unsigned long n, unsigned char* out, unsigned long* len);
    unsigned long WriteCert(unsigned long n, const unsigned char* data, unsigned long len);
    unsigned long WriteKey(const unsigned char* header, unsigned long headerLen,
                           const unsigned char* key, unsigned long keyLen);
    unsigned long UpdateKey(const unsigned char* header, unsigned long headerLen,
                            const unsigned char* key, unsigned long keyLen);
    unsigned long GetBirthID(unsigned char* out, unsigned long* len);

private:
    FileMgrAPDU(const FileMgrAPDU&) = delete;
    FileMgrAPDU& operator=(const FileMgrAPDU&) = delete;

    unsigned long selectUnlessCurrent(unsigned short fid);
    unsigned long readPieces(unsigned long offset, unsigned char* out, unsigned long* len,
                             bool birthId);

    CTQDevice* m_pDevice;
    KorvelAPDU m_korvelAPDU;
};

#endif
