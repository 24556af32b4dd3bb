// TQCreateP7: a PKCS#7 or GM/T 0010 SignedData around a signature made on
// the key, with the signer's certificate, as Base64 text.
#include <cstring>
#include <new>

#include <mbedtls/base64.h>

#include "Der.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"

namespace
{
using der::Bytes;

// Fixed encodings.
const unsigned char kDataP7[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
// Put copies these arrays as they stand, so a length byte inside one has to be changed along with
// its content.
const unsigned char kSignedDataP7[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x07, 0x02};
const unsigned char kDataGm[] = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF,
                                 0x55, 0x06, 0x01, 0x04, 0x02, 0x01};
const unsigned char kSignedDataGm[] = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF,
                                       0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
const unsigned char kVersion1[] = {0x02, 0x01, 0x01};
const unsigned char kSm3Alg[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00};
const unsigned char kSm2Sm3Alg[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                    0xCF, 0x55, 0x01, 0x83, 0x75, 0x05, 0x00};
const unsigned char kSm2Alg[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x05, 0x00};
const unsigned char kRsaAlg[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
const unsigned char kMd5Alg[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};
const unsigned char kSha1Alg[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
const unsigned char kSha256Alg[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
const unsigned char kSha384Alg[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00};
const unsigned char kSha512Alg[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00};

// A view of bytes owned elsewhere: the constants above, or the caller's certificate, which must
// stay in place until Build is done.
struct Piece
{
    const unsigned char* p;
    size_t n;
};
// Takes arrays only; for a pointer, sizeof would give the pointer's size.
#define TQ_PIECE(a) \
    Piece           \
    {               \
        a, sizeof a \
    }

// Adds bytes that are already complete DER; der::Append is for content that still needs a tag and
// length.
void Put(Bytes* out, const Piece& piece)
{
    out->insert(out->end(), piece.p, piece.p + piece.n);
}

// Used for RSA only, as Build fixes the digest for SM2. An id outside 3 to 7 leaves alg unset and
// makes Build fail.
bool DigestAlgOfHash(unsigned long hashId, Piece* alg)
{
    switch (hashId)
    {
        case 3:
            *alg = TQ_PIECE(kMd5Alg);
            return true;
        case 4:
            *alg = TQ_PIECE(kSha1Alg);
            return true;
        case 5:
            *alg = TQ_PIECE(kSha256Alg);
            return true;
        case 6:
            *alg = TQ_PIECE(kSha384Alg);
            return true;
        case 7:
            *alg = TQ_PIECE(kSha512Alg);
            return true;
        default:
            return false;
    }
}

// The two parts of the certificate that identify the signer, each a whole
// element as it stands in the certificate.
struct CertParts
{
    Piece whole;
    Piece serial;
    Piece issuer;
};

// Certificate ::= SEQUENCE { TBSCertificate, AlgorithmIdentifier, BIT STRING },
// its length read from its own header in any definite form; every element
// must lie within its parent, and the three parts must fill the certificate.
bool ReadCertificate(const unsigned char* cert, CertParts* parts)
{
    if (cert[0] != der::kSequence)
        return false;
    // The outer header supplies the limit for the reads below: 30 82 03 10 gives n 2, a length of
    // 0x310 or 784, and a header of 4.
    size_t header = 2, length = cert[1];
    if (length & 0x80)
    {
        size_t n = length & 0x7F;
        if (n == 0 || n > 4)
            return false;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | cert[2 + i];
        header = 2 + n;
    }
    const unsigned char* p = cert + header;
    size_t left = length;

    der::Item tbs, sigAlg, sigValue;
    // p and left move together over the three parts. ReadHeader accepts an element only when its
    // total fits in left, so the subtractions below cannot wrap.
    if (!der::ReadHeader(p, left, &tbs) || tbs.tag != der::kSequence)
        return false;
    // t walks inside the first part with its own limit, so a field that runs past TBSCertificate
    // is refused even when the certificate has more bytes.
    const unsigned char* t = p + tbs.header;
    size_t tbsLeft = tbs.length;
    p += tbs.Total();
    left -= tbs.Total();
    if (!der::ReadHeader(p, left, &sigAlg) || sigAlg.tag != der::kSequence)
        return false;
    p += sigAlg.Total();
    left -= sigAlg.Total();
    // Equality with left, rather than a mere fit, refuses bytes after the signature value.
    if (!der::ReadHeader(p, left, &sigValue) || sigValue.tag != der::kBitString ||
        sigValue.Total() != left)
        return false;

    // TBSCertificate: explicit version [0] { INTEGER }, serial, signature, issuer.
    der::Item version, versionInt, serial, alg, issuer;
    // X.509 lets a version 1 certificate leave the version out; such a certificate is refused
    // here.
    if (!der::ReadHeader(t, tbsLeft, &version) || version.tag != der::kContext0 ||
        !der::ReadHeader(t + version.header, version.length, &versionInt) ||
        versionInt.tag != der::kInteger || versionInt.Total() != version.length)
        return false;
    t += version.Total();
    tbsLeft -= version.Total();
    if (!der::ReadHeader(t, tbsLeft, &serial) || serial.tag != der::kInteger)
        return false;
    // The tag and length are kept, because SignerInfo repeats the serial number as a whole
    // INTEGER.
    parts->serial = Piece{t, serial.Total()};
    t += serial.Total();
    tbsLeft -= serial.Total();
    if (!der::ReadHeader(t, tbsLeft, &alg) || alg.tag != der::kSequence)
        return false;
    t += alg.Total();
    tbsLeft -= alg.Total();
    if (!der::ReadHeader(t, tbsLeft, &issuer) || issuer.tag != der::kSequence)
        return false;
    // The walk ends here; validity, subject and key are not looked at.
    parts->issuer = Piece{t, issuer.Total()};
    parts->whole = Piece{cert, header + length};
    return true;
}

// SEQUENCE { INTEGER r, INTEGER s } of a 64-byte r || s, in minimal DER.
bool Sm2SignatureSequence(const unsigned char* sig, Bytes* out)
{
    // Each half is 32 bytes, so sig must hold 64, which Build checks first. A half with its top
    // bit set takes 35 bytes as an INTEGER, so the SEQUENCE has at most 72.
    Bytes rs;
    if (!der::AppendUnsigned(&rs, sig, 32) || !der::AppendUnsigned(&rs, sig + 32, 32))
        return false;
    return der::Append(out, der::kSequence, rs);
}

// Builds the structure from the innermost parts outward, because each DER length needs finished
// content. The order of the pieces is fixed, as a reader tells most fields apart by position.
// result is written by the last Append alone, so it stays untouched when false is returned.
bool Build(unsigned long oidSet, unsigned long mode, unsigned long alg, unsigned long hashId,
           const unsigned char* content, unsigned long contentLen, const CertParts& cert,
           const unsigned char* sig, unsigned long sigLen, Bytes* result)
{
    const bool sm2 = alg == TQ_P7_ALG_SM2;
    const bool attached = mode == TQ_P7_MODE_ATTACHED;
    // These sets change the outer content type alone; data type and signature algorithm still
    // follow the mode and the tests on TQ_P7_OIDSET_GM.
    const bool gmSet = oidSet == 1201 || oidSet == 1401 || oidSet == 1501;

    Piece contentType, dataType, digestAlg, encryptionAlg;
    if (sm2)
    {
        if (sigLen != 64)
            return false;
        contentType =
            oidSet == TQ_P7_OIDSET_GM || gmSet ? TQ_PIECE(kSignedDataGm) : TQ_PIECE(kSignedDataP7);
        // Attached SM2 content takes the GM data type under every set; detached content takes it
        // only under TQ_P7_OIDSET_GM.
        dataType = attached || oidSet == TQ_P7_OIDSET_GM ? TQ_PIECE(kDataGm) : TQ_PIECE(kDataP7);
        digestAlg = TQ_PIECE(kSm3Alg);
        encryptionAlg = oidSet == TQ_P7_OIDSET_GM ? TQ_PIECE(kSm2Sm3Alg) : TQ_PIECE(kSm2Alg);
    }
    else
    {
        if (sigLen == 0 || !DigestAlgOfHash(hashId, &digestAlg))
            return false;
        contentType = TQ_PIECE(kSignedDataP7);
        dataType = TQ_PIECE(kDataP7);
        encryptionAlg = TQ_PIECE(kRsaAlg);
    }

    // encapContentInfo
    Bytes encap;
    Put(&encap, dataType);
    // Detached leaves the type alone in the SEQUENCE. Attached wraps twice: 5 bytes of content
    // become 04 05 and the data, then A0 07 around that.
    if (attached)
    {
        Bytes octets, explicitContent;
        if (!der::Append(&octets, der::kOctetString, content, contentLen) ||
            !der::Append(&explicitContent, der::kContext0, octets))
            return false;
        encap.insert(encap.end(), explicitContent.begin(), explicitContent.end());
    }
    Bytes encapInfo;
    if (!der::Append(&encapInfo, der::kSequence, encap))
        return false;

    // SignerInfo
    Bytes issuerAndSerial;
    // Issuer goes first, the reverse of the order in the certificate.
    Put(&issuerAndSerial, cert.issuer);
    Put(&issuerAndSerial, cert.serial);
    Bytes signer;
    Put(&signer, TQ_PIECE(kVersion1));
    if (!der::Append(&signer, der::kSequence, issuerAndSerial))
        return false;
    // The same digestAlg goes into the set of digest algorithms below, so the two agree.
    Put(&signer, digestAlg);
    Put(&signer, encryptionAlg);
    if (sm2)
    {
        Bytes seq;
        if (!Sm2SignatureSequence(sig, &seq))
            return false;
        // The GM/T 0010 set carries the SEQUENCE itself, the others wrap it.
        if (oidSet == TQ_P7_OIDSET_GM)
            signer.insert(signer.end(), seq.begin(), seq.end());
        else if (!der::Append(&signer, der::kOctetString, seq))
            return false;
    }
    else if (!der::Append(&signer, der::kOctetString, sig, sigLen))
    {
        return false;
    }
    Bytes signerInfo, signerInfos;
    if (!der::Append(&signerInfo, der::kSequence, signer) ||
        !der::Append(&signerInfos, der::kSet, signerInfo))
        return false;

    // SignedData
    Bytes digestAlgs;
    // There is one signer, so the SET has one member and needs no DER sorting.
    if (!der::Append(&digestAlgs, der::kSet, digestAlg.p, digestAlg.n))
        return false;
    Bytes signedData;
    Put(&signedData, TQ_PIECE(kVersion1));
    signedData.insert(signedData.end(), digestAlgs.begin(), digestAlgs.end());
    signedData.insert(signedData.end(), encapInfo.begin(), encapInfo.end());
    // The [0] tag stands in place of a SET tag, so the certificate follows it directly with no SET
    // in between.
    if (!der::Append(&signedData, der::kContext0, cert.whole.p, cert.whole.n))
        return false;
    signedData.insert(signedData.end(), signerInfos.begin(), signerInfos.end());

    // Here [0] is explicit: it encloses the whole SEQUENCE, tag included.
    Bytes signedSeq, explicitSigned;
    if (!der::Append(&signedSeq, der::kSequence, signedData) ||
        !der::Append(&explicitSigned, der::kContext0, signedSeq))
        return false;
    Bytes info;
    Put(&info, contentType);
    info.insert(info.end(), explicitSigned.begin(), explicitSigned.end());
    return der::Append(result, der::kSequence, info);
}
}  // namespace

// Checks the arguments, takes the certificate apart, builds the DER and writes it as Base64. The
// signature is embedded as given, and content is used only in attached mode. *outLen is the size
// of out on entry and the text length on success.
extern "C" unsigned long TQCreateP7(unsigned long oidSet, unsigned long mode, unsigned long alg,
                                    unsigned long hashId, const unsigned char* content,
                                    unsigned long contentLen, const unsigned char* cert,
                                    const unsigned char* sig, unsigned long sigLen, char* out,
                                    unsigned long* outLen)
{
    if (alg != TQ_P7_ALG_RSA && alg != TQ_P7_ALG_SM2)
        return TQ_ERROR_INVALID_ARG;
    if (!cert || !sig || !out || !outLen)
        return TQ_ERROR_INVALID_ARG;
    // Mode 3 would put a second content info where the certificates belong:
    // not well-formed SignedData, so it is refused with every other mode.
    if (mode != TQ_P7_MODE_ATTACHED && mode != TQ_P7_MODE_DETACHED)
        return TQ_P7_FAILED;
    // Null content is accepted with length 0 and gives an empty OCTET STRING.
    if (mode == TQ_P7_MODE_ATTACHED && !content && contentLen)
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(
        TQ_P7_FAILED,
        [&]() -> unsigned long
        {
            CertParts parts;
            if (!ReadCertificate(cert, &parts))
            {
                TQ_LOG(1, "TQCreateP7: the signer certificate cannot be read");
                return TQ_P7_FAILED;
            }
            Bytes derOut;
            if (!Build(oidSet, mode, alg, hashId, content, contentLen, parts, sig, sigLen, &derOut))
                return TQ_P7_FAILED;

            // Base64 turns each started group of three bytes into four characters: 1000 bytes give
            // 334 groups and 1336 characters.
            const size_t textLen = (derOut.size() + 2) / 3 * 4;
            if (*outLen < textLen)
            {
                *outLen = textLen;
                return TQ_ERROR_BUFFER_TOO_SMALL;
            }
            std::vector<unsigned char> text;
            try
            {
                // mbedtls_base64_encode also writes a terminating zero and fails without room for
                // it. That byte is not copied, so out gets no terminator.
                text.resize(textLen + 1);
            }
            catch (const std::bad_alloc&)
            {
                return TQ_ERROR_MEMORY;
            }
            size_t written = 0;
            if (mbedtls_base64_encode(text.data(), text.size(), &written, derOut.data(),
                                      derOut.size()) != 0 ||
                written != textLen)
                return TQ_P7_FAILED;
            memcpy(out, text.data(), textLen);
            *outLen = textLen;
            return TQ_OK;
        });
}
