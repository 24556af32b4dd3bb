#include "key/TQKey.h"

#include <new>

#include "LoadTQSoftAlg.h"
#include "TQAlgIds.h"
#include "key/TQSymKey.h"

TQKey* TQKey::CreateInstance(unsigned long algId)
{
    try
    {
        switch (algId)
        {
            case TQ_ALG_DES:
                return new TQDESKey();
            case TQ_ALG_3DES112:
                return new TQ3DES112Key();
            case TQ_ALG_3DES168:
                return new TQ3DESKey();
            case TQ_ALG_AES:
                return new TQAESKey();
            case TQ_ALG_SM1:
                return new TQSM1Key();
            case TQ_ALG_SMS4:
                return new TQSM4Key();
            case TQ_ALG_SSF33:
                return new TQSSF33Key();
            case TQ_ALG_RC2:
                return new TQRC2Key();
            case TQ_ALG_RC4:
                return new TQRC4Key();
            default:
                return nullptr;
        }
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

TQKey::TQKey(unsigned long algId, unsigned long keyBits, unsigned long blockBits,
             unsigned long padding, bool onToken)
    : TQHandleObject(TQ_HANDLE_KEY),
      m_ulAlgID(algId),
      m_dwKeyLenBit(keyBits),
      m_ulBlockLenBit(blockBits),
      m_ulPadding(padding),
      m_bToken(onToken ? 1 : 0)
{
    if (fn_TQCreateCipher != nullptr)
        m_pCipher = fn_TQCreateCipher(algId);
}

TQKey::~TQKey()
{
    if (m_pCipher != nullptr && fn_TQDestroyCipher != nullptr)
        fn_TQDestroyCipher(m_pCipher);
}

bool TQKey::setKeyBytes(const unsigned char* data, unsigned long len)
{
    TQSecretBytes fresh;
    try
    {
        fresh.assign(data, data + len);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    m_key.swap(fresh);
    return true;
}
