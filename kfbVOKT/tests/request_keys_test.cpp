// The public keys of certificate requests as the key's attestation compares
// them, against requests OpenSSL makes for RSA and SM2 keys and the keys'
// own numbers; requests cut anywhere or with other keys make none; the blob
// lists of the attestation and the request lists; request groups and the
// DER of SM2 request signatures.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "RequestGroups.h"
#include "RequestKeys.h"
#include "TestHex.h"
#include "UserCerts.h"

namespace
{
// OpenSSL is the independent side of these tests: it makes the keys, the DER and the expected
// numbers, and the kfbtext functions have to agree with it byte for byte.
typedef std::vector<unsigned char> Bytes;
using kfbtext::PubkeyFromRequest;

// A request for the key, with a subject of a Chinese CN and an ST
// attribute, signed by the key itself.
Bytes RequestOf(EVP_PKEY* key, const EVP_MD* md)
{
    return tqtest::RequestDer({{"ST", "Shanghai"}, {"CN", "\xe7\x94\xb3\xe8\xaf\xb7"}}, key,
                              nullptr, md);
}

// The blob the key's numbers make.
Bytes ExpectedBlob(EVP_PKEY* key)
{
    // An RSA blob is a two-byte big-endian length, the modulus and a fixed five-byte tail. An SM2
    // blob is X and then Y, each behind its own two-byte length. It stays empty when the point has
    // an unexpected length.
    Bytes blob;
    if (EVP_PKEY_is_a(key, "RSA"))
    {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        // The byte count is split over two bytes: 128 gives 00 80 and 256 gives 01 00.
        const int len = BN_num_bytes(n);
        blob = {static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
        // The resize keeps the two length bytes and makes room for the modulus, since BN_bn2bin
        // writes exactly BN_num_bytes bytes and checks no room itself.
        blob.resize(2 + len);
        BN_bn2bin(n, blob.data() + 2);
        BN_free(n);
        // The exponent in the same form: a length of 3, then 01 00 01, which is 65537. It is
        // written as a constant, so the expected blob holds only for keys with that exponent.
        blob.insert(blob.end(), {0x00, 0x03, 0x01, 0x00, 0x01});
        return blob;
    }
    // An uncompressed point on a 256-bit curve is the byte 04, then 32 bytes of X and 32 of Y: 65
    // in all.
    unsigned char point[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                    &len);
    if (len != 65)
        return blob;
    blob = {0x00, 0x20};
    // Byte 0 is the point's form and is left out. X is bytes 1 to 32 and Y bytes 33 to 64, so the
    // blob takes 2 + 32 + 2 + 32 = 68 bytes.
    blob.insert(blob.end(), point + 1, point + 33);
    blob.insert(blob.end(), {0x00, 0x20});
    blob.insert(blob.end(), point + 33, point + 65);
    return blob;
}
}  // namespace

TEST(RequestKeys, TheBlobOfEachRequestIsItsKeysNumbers)
{
    // The blob lengths follow from the layout: 2 + 128 + 5 = 135, 2 + 256 + 5 = 263, and 68 for
    // SM2. The first two bytes are the length that stands in front of the modulus or of X.
    struct Case
    {
        const char* type;
        int bits;
        const EVP_MD* md;
        size_t blobLen;
        unsigned char first, second;
    } cases[] = {
        {"RSA", 1024, EVP_sha1(), 135, 0x00, 0x80},
        {"RSA", 2048, EVP_sha256(), 263, 0x01, 0x00},
        {"SM2", 0, EVP_sm3(), 68, 0x00, 0x20},
    };
    for (const Case& c : cases)
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.bits));
            tqtest::PkeyPtr key = tqtest::NewKey(c.type, c.bits);
            ASSERT_TRUE(key);
            Bytes der = RequestOf(key.get(), c.md);
            ASSERT_FALSE(der.empty());
            Bytes blob;
            ASSERT_TRUE(PubkeyFromRequest(der.data(), der.size(), &blob));
            EXPECT_EQ(blob, ExpectedBlob(key.get()));
            // An assertion rather than an expectation, because the next lines index the blob.
            ASSERT_EQ(blob.size(), c.blobLen);
            EXPECT_EQ(blob[0], c.first);
            EXPECT_EQ(blob[1], c.second);
            // BlobLength works the length out from the blob's own first bytes, which is what lets
            // SplitBlobList walk a list without searching for separators.
            EXPECT_EQ(kfbtext::BlobLength(blob.data(), blob.size()), c.blobLen);
            // Cut anywhere: no blob, nothing read past the cut.
            for (size_t cut = 0; cut < der.size(); ++cut)
            {
                // Each prefix is copied to an allocation of its own. Passing der with a smaller
                // size would leave the remaining bytes readable behind the cut, and a read past it
                // would go unnoticed by a memory checker.
                Bytes part(der.begin(), der.begin() + static_cast<long>(cut));
                Bytes none;
                EXPECT_FALSE(PubkeyFromRequest(part.data(), part.size(), &none)) << cut;
                EXPECT_TRUE(none.empty());
            }
        }
}

TEST(RequestKeys, KeysTheAttestationCannotCompareMakeNoBlob)
{
    // Well-formed requests whose moduli are 64 and 384 bytes long. Only 128 and 256 bytes make an
    // RSA blob, so the refusal comes from the key's size and not from the DER.
    struct Case
    {
        const char* name;
        const char* type;
        int bits;
    } cases[] = {
        {"RSA-512", "RSA", 512},
        {"RSA-3072", "RSA", 3072},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        tqtest::PkeyPtr key = tqtest::NewKey(c.type, c.bits);
        ASSERT_TRUE(key);
        Bytes der = RequestOf(key.get(), EVP_sha256());
        ASSERT_FALSE(der.empty());
        Bytes blob;
        EXPECT_FALSE(PubkeyFromRequest(der.data(), der.size(), &blob));
    }
    // An SM2 request whose point is compressed, or not a point at all.
    tqtest::PkeyPtr sm2 = tqtest::NewKey("SM2", 0);
    Bytes der = RequestOf(sm2.get(), EVP_sm3());
    ASSERT_FALSE(der.empty());
    // The blob starts with 00 20, so its bytes 2 to 33 are X, and X is what finds the point inside
    // the request.
    Bytes point = ExpectedBlob(sm2.get());
    Bytes x(point.begin() + 2, point.begin() + 34);
    // The bytes in front of X in the request are 03 42 00 04: the BIT STRING tag, its length of
    // 66, the count of unused bits and the point's form. The changes below reach them as at - 4 to
    // at - 1.
    auto at = std::search(der.begin(), der.end(), x.begin(), x.end());
    ASSERT_NE(at, der.end());
    Bytes changed = der;
    // The value keeps its 65 bytes while its form byte now announces a compressed point, so the
    // length alone must not be enough to accept it.
    changed[static_cast<size_t>(at - der.begin()) - 1] = 0x02;  // 04 -> 02
    Bytes blob;
    EXPECT_FALSE(PubkeyFromRequest(changed.data(), changed.size(), &blob));
    // Every change starts from a new copy of the request, so just one byte is wrong at a time and
    // each refusal has one cause.
    changed = der;
    changed[static_cast<size_t>(at - der.begin()) - 2] = 0x01;  // a pad count of 1
    EXPECT_FALSE(PubkeyFromRequest(changed.data(), changed.size(), &blob));
    // Lengths of three bytes, and a tag that is not a BIT STRING.
    const Bytes threeByteLength = {0x30, 0x83, 0x00, 0x00, 0x02, 0x30, 0x00};
    // 83 announces three length bytes, here 00 00 02, and the two bytes 30 00 do follow. The
    // structure is complete, so the long length form itself is what gets refused.
    EXPECT_FALSE(PubkeyFromRequest(threeByteLength.data(), threeByteLength.size(), &blob));
    changed = der;
    changed[static_cast<size_t>(at - der.begin()) - 4] = 0x04;  // BIT STRING -> OCTET STRING
    EXPECT_FALSE(PubkeyFromRequest(changed.data(), changed.size(), &blob));
    // A null pointer is refused even with a length that claims ten bytes.
    EXPECT_FALSE(PubkeyFromRequest(nullptr, 10, &blob));
}

TEST(RequestKeys, BlobListsAreWholeBlobsJoinedByTwoBars)
{
    // A blob made by hand: the length 00 20 at offset 0, 32 filler bytes for X, and the second
    // length at 2 + 32 = 34.
    Bytes sm2 = {0x00, 0x20};
    sm2.resize(68, 0xAB);
    sm2[34] = 0x00;
    sm2[35] = 0x20;
    // 00 80 announces a modulus of 128 bytes. The filler runs through the exponent's place too, so
    // the splitter is seen to go by lengths and not by the exponent's value.
    Bytes rsa = {0x00, 0x80};
    rsa.resize(135, 0x7C);  // '|' bytes inside a blob are its own
    // The separator goes between parts only, so an empty last part leaves the list ending in the
    // separator.
    auto join = [](std::vector<Bytes> parts, const std::string& sep)
    {
        Bytes out;
        for (size_t i = 0; i < parts.size(); ++i)
        {
            if (i > 0)
                out.insert(out.end(), sep.begin(), sep.end());
            out.insert(out.end(), parts[i].begin(), parts[i].end());
        }
        return out;
    };
    Bytes wrongLength = {0x00, 0x40};  // 64: no blob has that length
    wrongLength.resize(68, 0);
    // Each pair is an offset and a length. In the second row the SM2 blob ends at 68, the bars
    // take 68 and 69, and the RSA blob starts at 70; in the third it is 135 + 2 = 137.
    struct Case
    {
        const char* name;
        Bytes list;
        std::vector<std::pair<size_t, size_t>> blobs;  // empty: refused
    } cases[] = {
        {"one SM2", sm2, {{0, 68}}},
        {"SM2 and RSA", join({sm2, rsa}, "||"), {{0, 68}, {70, 135}}},
        {"RSA and SM2", join({rsa, sm2}, "||"), {{0, 135}, {137, 68}}},
        {"a length of 64", wrongLength, {}},
        {"one bar", join({sm2, sm2}, "|"), {}},
        {"a trailing separator", join({sm2, {}}, "||"), {}},
        {"cut short", Bytes(sm2.begin(), sm2.end() - 1), {}},
        {"bytes after the blob", join({sm2, {0x7C}}, ""), {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<size_t, size_t>> blobs;
        // A row without blobs stands for a refused list. What the vector holds after a refusal is
        // not compared.
        EXPECT_EQ(kfbtext::SplitBlobList(c.list.data(), c.list.size(), &blobs), !c.blobs.empty());
        if (!c.blobs.empty())
        {
            EXPECT_EQ(blobs, c.blobs);
        }
    }
}

TEST(RequestKeys, RequestListsSplitAtTwoBars)
{
    // Text lists are looser than blob lists: a separator at the end gives one more, empty part,
    // and "||||" is two separators around three empty parts. Only the empty text gives no part at
    // all.
    struct Case
    {
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {"", {}},
        {"QUJD", {"QUJD"}},
        {"QUJD||REVG", {"QUJD", "REVG"}},
        {"QUJD||", {"QUJD", ""}},
        {"a|b||c", {"a|b", "c"}},
        {"||||", {"", "", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kfbtext::SplitList(c.text), c.parts) << c.text;
}

TEST(RequestKeys, ACertificatesKeyMakesARequestsBlobAndListsAreWholeSequences)
{
    struct Case
    {
        const char* type;
        int bits;
        const EVP_MD* md;
        bool v1;
    } cases[] = {
        {"RSA", 1024, EVP_sha1(), false},
        {"RSA", 2048, EVP_sha256(), true},
        {"SM2", 0, EVP_sm3(), false},
    };
    Bytes all;
    std::vector<Bytes> made;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        tqtest::PkeyPtr key = tqtest::NewKey(c.type, c.bits);
        ASSERT_TRUE(key);
        tqtest::CertSpec spec;
        spec.subject = {{"CN", "\xe8\xaf\x81\xe4\xb9\xa6"}};
        spec.v1 = c.v1;  // without the [0] version
        Bytes der = tqtest::IssueCert(spec, key.get(), nullptr, c.md);
        ASSERT_FALSE(der.empty());
        // The key as a certificate's parser gives it: the modulus, or X || Y.
        const Bytes expected = ExpectedBlob(key.get());
        // 7 is the two length bytes and the five-byte RSA tail, so the slices below stay inside
        // the blob.
        ASSERT_GT(expected.size(), 7u);
        // A start of 00 20 marks SM2, as the RSA blobs here start with 00 80 or 01 00. For SM2
        // this takes X alone, for RSA the modulus without its length and exponent.
        Bytes raw = expected[0] == 0x00 && expected[1] == 0x20
                        ? Bytes(expected.begin() + 2, expected.begin() + 34)
                        : Bytes(expected.begin() + 2, expected.end() - 5);
        // Y starts at 36, behind X and the second length at 34 and 35, so raw becomes the 64 bytes
        // X || Y.
        if (expected[1] == 0x20)
            raw.insert(raw.end(), expected.begin() + 36, expected.end());
        Bytes blob;
        // The raw key carries no type, so its length has to tell the kind: 64 bytes for SM2, 128
        // or 256 for RSA.
        ASSERT_TRUE(kfbtext::BlobOfPublicKey(raw.data(), raw.size(), &blob));
        EXPECT_EQ(blob, expected);
        all.insert(all.end(), der.begin(), der.end());
        made.push_back(der);
    }
    // Other key lengths make no blob.
    const Bytes other(255, 0x41);
    // Neighbours of the accepted lengths, and zero. The largest is the size of the buffer, so no
    // call is offered bytes that are not there.
    for (size_t n : {0, 63, 65, 127, 129, 255})
    {
        // The output starts with a byte in it, so the check below shows that a refusal clears it
        // and does not merely leave it alone.
        Bytes blob = {1};
        EXPECT_FALSE(kfbtext::BlobOfPublicKey(other.data(), n, &blob)) << n;
        EXPECT_TRUE(blob.empty());
    }
    std::vector<std::pair<size_t, size_t>> seqs = kfbtext::SequencesOf(all.data(), all.size());
    ASSERT_EQ(seqs.size(), made.size());
    for (size_t i = 0; i < made.size(); ++i)
        EXPECT_EQ(Bytes(all.begin() + static_cast<long>(seqs[i].first),
                        all.begin() + static_cast<long>(seqs[i].first + seqs[i].second)),
                  made[i]);
    // A byte that begins no SEQUENCE, or a last one cut short, ends the list.
    Bytes junk = made[0];
    // 04 is the OCTET STRING tag. The whole certificate behind it is not looked for, so one
    // sequence is found and not two.
    junk.push_back(0x04);
    junk.insert(junk.end(), made[1].begin(), made[1].end());
    EXPECT_EQ(kfbtext::SequencesOf(junk.data(), junk.size()).size(), 1u);
    // One byte less cuts the third certificate. It is dropped whole and the two before it remain.
    EXPECT_EQ(kfbtext::SequencesOf(all.data(), all.size() - 1).size(), made.size() - 1);
    EXPECT_TRUE(kfbtext::SequencesOf(nullptr, 10).empty());
}

TEST(RequestGroups, EveryGroupIsReadBeforeAnythingIsMade)
{
    const std::string rsa = "C=CN,ST=Shanghai,CN=\xe5\xbc\xa0\xe4\xb8\x89|RSA2048|SHA256|2";
    const std::string sm2 = "C=CN,CN=sm2|SM2|SM3|3";
    // 1009 answers a group with a wrong number of fields. 105 answers a value that is not
    // accepted, an empty group or list, and a list that is too long.
    struct Case
    {
        std::string list;
        int code;
        size_t groups;
    } cases[] = {
        {rsa, 0, 1},
        {rsa + "||" + sm2 + "||CN=a|RSA1024|SHA1|1", 0, 3},
        {"CN=a||RSA1024|SHA1|1", 1009, 0},                     // a group of one field
        {"CN=a|RSA1024|SHA1", 1009, 0},                        // three fields
        {"CN=a|RSA1024|SHA1|1|x", 1009, 0},                    // five
        {"CN=a|||RSA1024|SHA1|1", 1009, 0},                    // "||" ends the group "CN=a"
        {rsa + "||" + sm2 + "||CN=c|RSA4096|SHA1|1", 105, 0},  // the third one is bad
        {"CN=a|RSA1024|MD5|1", 105, 0},
        {"CN=a|RSA1024|SHA1|4", 105, 0},
        {"CN=a|rsa1024|SHA1|1", 105, 0},  // names compared exactly
        {rsa + "||", 105, 0},             // an empty group
        {"", 105, 0},
        {"CN=" + std::string(260, 'x') + "|SM2|SM3|1", 105, 0},
        {std::string(13, 'y') + "||" +
             []
             {
                 // Each pass adds 16 bytes, so this part is 3200 bytes long. The 13 letters in
                 // front are a group of one field, which would answer 1009 by itself; 105 shows
                 // that the length is judged first.
                 std::string l;
                 for (int i = 0; i < 200; ++i)
                     l += "CN=a|SM2|SM3|1||";
                 return l;
             }(),
         105, 0},  // above 2599 bytes
    };
    for (const Case& c : cases)
    {
        std::vector<kfbtext::RequestGroup> groups;
        EXPECT_EQ(kfbtext::ReadRequestGroups(c.list, &groups), c.code) << c.list.substr(0, 60);
        // A bad group anywhere leaves no groups at all, even when those before it were good, so a
        // caller cannot act on half a list.
        EXPECT_EQ(groups.size(), c.code == 0 ? c.groups : 0u) << c.list.substr(0, 60);
    }
    std::vector<kfbtext::RequestGroup> g;
    ASSERT_EQ(kfbtext::ReadRequestGroups(rsa + "||" + sm2, &g), 0);
    EXPECT_EQ(g[0].dn, "C=CN,ST=Shanghai,CN=\xe5\xbc\xa0\xe4\xb8\x89");
    // The algorithm's name yields two fields: RSA2048 gives the RSA number and 2048 bits, while
    // SM2 names no size and gets 256. The usage digits 2 and 3 become the single bits 4 and 8.
    EXPECT_EQ(g[0].alg, 0x20000u);
    EXPECT_EQ(g[0].bits, 2048u);
    EXPECT_EQ(g[0].hashId, 5u);
    EXPECT_EQ(g[0].usage, 4u);
    EXPECT_EQ(g[1].alg, 0x10000u);
    EXPECT_EQ(g[1].bits, 256u);
    EXPECT_EQ(g[1].hashId, 16u);
    EXPECT_EQ(g[1].usage, 8u);
}

// A request carries the signature its algorithm makes with the hash: SM2
// signs with SM3, RSA with the SHA family; any other pair is refused with
// the group, in a list and given apart.
TEST(RequestGroups, TheHashIsOneTheAlgorithmSignsWith)
{
    struct Case
    {
        const char* alg;
        const char* hash;
        bool fits;
    } cases[] = {
        {"SM2", "SM3", true},        {"SM2", "SHA1", false},    {"SM2", "SHA256", false},
        {"SM2", "SHA512", false},    {"RSA1024", "SHA1", true}, {"RSA2048", "SHA384", true},
        {"RSA2048", "SHA512", true}, {"RSA1024", "SM3", false}, {"RSA2048", "SM3", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.alg) + "|" + c.hash);
        const std::string group = std::string("CN=a|") + c.alg + "|" + c.hash + "|2";
        std::vector<kfbtext::RequestGroup> groups;
        // A good group stands first, so the empty result below shows that it is dropped together
        // with the bad one.
        EXPECT_EQ(kfbtext::ReadRequestGroups("CN=b|SM2|SM3|1||" + group, &groups),
                  c.fits ? 0 : 105);
        EXPECT_EQ(groups.size(), c.fits ? 2u : 0u) << "the list refused whole";
        kfbtext::RequestGroup g;
        EXPECT_EQ(kfbtext::ReadRequestGroup(group, &g), c.fits ? 0 : 105);
        // Given as separate fields, the same pair is answered with true or false instead of a
        // code.
        EXPECT_EQ(kfbtext::RequestGroupOf("CN=a", c.alg, c.hash, "2", &g), c.fits);
    }
}

// OpenSSL reads each signature back to the same bytes: its INTEGERs are
// minimal whatever r and s begin with.
TEST(RequestGroups, Sm2SignaturesAreDerOfMinimalIntegers)
{
    // The cases around the sign bit of a DER INTEGER: 00 7F loses its zero, 00 80 keeps it, 80
    // gets one put in front, and 00 00 loses both. All 36 pairs of r and s are tried.
    const Bytes starts[] = {{0x00, 0x00}, {0x00, 0x7F}, {0x00, 0x80}, {0x80}, {0x01}, {0x7F}};
    for (const Bytes& r : starts)
        for (const Bytes& s : starts)
        {
            unsigned char rs[64];
            // The filler runs from 5A to 99 without a zero byte, so the leading zeros are just
            // those the start puts there.
            for (int i = 0; i < 64; ++i)
                rs[i] = static_cast<unsigned char>(0x5A + i);
            memcpy(rs, r.data(), r.size());
            memcpy(rs + 32, s.data(), s.size());
            Bytes der = kfbtext::Sm2SignatureDer(rs);
            // d2i_ECDSA_SIG moves this pointer past what it read. It equals the end below only if
            // no byte is left over.
            const unsigned char* p = der.data();
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
            ASSERT_NE(sig, nullptr) << tqtest::toHex(der);
            EXPECT_EQ(p, der.data() + der.size());
            // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, so it has to be freed
            // with OPENSSL_free.
            unsigned char* back = nullptr;
            int n = i2d_ECDSA_SIG(sig, &back);
            EXPECT_EQ(Bytes(back, back + n), der) << tqtest::toHex(der);
            unsigned char got[64];
            // BN_bn2binpad fills up to 32 bytes with leading zeros, which the INTEGER has lost.
            // Without the padding a short r or s would not line up with rs. The two numbers belong
            // to sig and are not freed here.
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), got, 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), got + 32, 32);
            EXPECT_EQ(memcmp(got, rs, 64), 0);
            OPENSSL_free(back);
            ECDSA_SIG_free(sig);
        }
}
