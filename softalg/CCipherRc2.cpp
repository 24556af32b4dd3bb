// The RC2 and RC4 calls of OpenSSL are its legacy low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "CCipherRc2.h"

#include <openssl/rc2.h>

#include "TQResultCodes.h"
#include "TQWipe.h"

// Defined here so that the header needs no OpenSSL include.
struct CCipherRc2::Schedule
{
    RC2_KEY key;
};

CCipherRc2::CCipherRc2() : CCipherBlock(8), m_key(new Schedule()) {}

CCipherRc2::~CCipherRc2()
{
    // The destructor body runs before m_key frees its memory, so the schedule is still owned while
    // it is wiped.
    TQSecureWipe(&m_key->key, sizeof m_key->key);
}

unsigned long CCipherRc2::BadModeResult() const
{
    return TQ_ERROR_INVALID_ARG;
}

int CCipherRc2::SetKey(const unsigned char* key, unsigned long keyLen, bool)
{
    // One RC2 schedule serves both directions, so the direction flag is unused here and is given
    // to each crypt call instead.
    RC2_set_key(&m_key->key, static_cast<int>(keyLen), key, 128);
    return 0;
}

int CCipherRc2::CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out)
{
    RC2_ecb_encrypt(in, out, &m_key->key, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    return 0;
}

int CCipherRc2::CryptCbc(bool encrypt, unsigned long len, unsigned char* iv,
                         const unsigned char* in, unsigned char* out)
{
    RC2_cbc_encrypt(in, out, static_cast<long>(len), &m_key->key, iv,
                    encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    return 0;
}
