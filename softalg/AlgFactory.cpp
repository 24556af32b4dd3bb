// The object factory: one class per algorithm id, NULL for every other id
// (among them SM1 and SSF33, which only the key computes, and hash id 8).
#include <new>

#include "CCipher.h"
#include "CCipherAes.h"
#include "CCipherDes.h"
#include "CCipherRc2.h"
#include "CCipherRc4.h"
#include "CCipherRsa.h"
#include "CCipherSm2.h"
#include "CCipherSms4.h"
#include "MessageDigests.h"
#include "SM3Digest.h"
#include "TQAlgIds.h"

// The caller owns the object and gives it back through DestoryInstance. An unknown id yields
// nullptr, so the result has to be checked before use.
CCipher* CCipher::CreateInstance(unsigned long algId)
{
    switch (algId)
    {
        case TQ_ALG_DES:
            return new CCipherDes();
        case TQ_ALG_3DES112:
            return new CCipherDes112();
        case TQ_ALG_3DES168:
            return new CCipherDes168();
        case TQ_ALG_AES:
            return new CCipherAes();
        case TQ_ALG_SMS4:
            return new CCipherSms4();
        case TQ_ALG_RC2:
            return new CCipherRc2();
        case TQ_ALG_RC4:
            return new CCipherRc4();
        case TQ_ALG_SM2:
            // SM2 objects come from the class's own Create() instead of a plain new, so whatever
            // that returns is passed on unchanged.
            return CCipherSm2::Create();
        case TQ_ALG_RSA:
            return new CCipherRsa();
        default:
            return nullptr;
    }
}

// Deleting a null pointer does nothing, so the result of a failed CreateInstance may be passed
// here.
void CCipher::DestoryInstance(CCipher* cipher)
{
    delete cipher;
}

// Works like the cipher factory, with its own set of ids: a cipher id such as TQ_ALG_AES falls
// through to nullptr here. SM3 is built directly, the others through their New functions.
MessageDigest* MessageDigest::CreateInstance(unsigned long hashId)
{
    switch (hashId)
    {
        case TQ_ALG_MD2:
            return NewMD2();
        case TQ_ALG_MD4:
            return NewMD4();
        case TQ_ALG_MD5:
            return NewMD5();
        case TQ_ALG_SHA1:
            return NewSHA1();
        case TQ_ALG_SHA256:
            return NewSHA256();
        case TQ_ALG_SHA384:
            return NewSHA384();
        case TQ_ALG_SHA512:
            return NewSHA512();
        case TQ_ALG_SM3:
            return new SM3();
        default:
            return nullptr;
    }
}

// Counterpart of MessageDigest::CreateInstance; null is accepted.
void MessageDigest::DestoryInstance(MessageDigest* digest)
{
    delete digest;
}
