// The layer's digest records, OID and curve rows, the SM2 public-key record
// and the DER signature reader.
#include <gtest/gtest.h>

#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "CryptoTestUtil.h"
#include "OpensslPki.h"
#include "Sm2OpensslPeer.h"
#include "sm_entries.h"

using namespace cryptotest;

namespace
{
// Wraps the caller's bytes without copying them, so they must outlive the buffer; string literals
// do. The cast is there because the library's struct has a non-const pointer.
mbedtls_asn1_buf oidBuf(const char* oid, size_t len)
{
    mbedtls_asn1_buf b;
    b.tag = MBEDTLS_ASN1_OID;
    b.len = len;
    b.p = reinterpret_cast<unsigned char*>(const_cast<char*>(oid));
    return b;
}
// sizeof counts the literal's closing NUL, hence the minus one. It works on literals and arrays
// only: given a plain pointer, it would measure the pointer.
#define OID(o) oidBuf(o, sizeof(o) - 1)

// Frees the key when the scope ends, also when a failed ASSERT returns from the test early. Don't
// copy one: both copies would free the same key context.
struct Pk
{
    mbedtls_pk_context pk;
    Pk() { mbedtls_pk_init(&pk); }
    ~Pk() { mbedtls_pk_free(&pk); }
    mbedtls_pk_context* get() { return &pk; }
};

// An SM2 key of the layer from an OpenSSL key's SubjectPublicKeyInfo.
void parseSpki(const Bytes& spki, mbedtls_pk_context* pk)
{
    // The parser moves this pointer forward as it reads, which lets the check below prove that the
    // whole record was consumed.
    unsigned char* p = const_cast<unsigned char*>(spki.data());
    ASSERT_EQ(0, sm_pk_parse_subpubkey(&p, spki.data() + spki.size(), pk));
    EXPECT_EQ(spki.data() + spki.size(), p);
}

Bytes spkiOf(EVP_PKEY* k)
{
    // Starting from null makes i2d_PUBKEY allocate the buffer itself, so it has to be released
    // with OPENSSL_free. A failed encoding yields an empty vector.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(k, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}
}  // namespace

TEST(SmEntries, DigestRecords)
{
    // Compares addresses, not contents: lookup by type and by name must lead to the one shared
    // record.
    EXPECT_EQ(&sm3_info, sm_md_info_from_type(SM_MD_SM3));
    EXPECT_EQ(&sm3_info, sm_md_info_from_string("sm3"));
    EXPECT_EQ(&sm3_info, sm_md_info_from_string("SM3"));
    EXPECT_EQ(nullptr, sm_md_info_from_type(static_cast<mbedtls_md_type_t>(11)));
    EXPECT_EQ(nullptr, sm_md_info_from_type(MBEDTLS_MD_NONE));
    EXPECT_EQ(nullptr, sm_md_info_from_string("SM4"));
    EXPECT_STREQ("SM3", sm3_info.name);
    EXPECT_EQ(32, sm3_info.size);
    // For types 1 to 9 the record must carry the type it was asked for, and its name must lead
    // back to the same record.
    for (int t = 1; t <= 9; t++)
    {
        const sm_md_info_t* r = sm_md_info_from_type(static_cast<mbedtls_md_type_t>(t));
        ASSERT_NE(nullptr, r) << t;
        EXPECT_EQ(t, r->type);
        EXPECT_EQ(r, sm_md_info_from_string(r->name));
    }

    const int* list = sm_md_list();
    size_t n = 0;
    // The list ends with a zero entry, so n becomes the number of digests before it.
    while (list[n] != 0)
        n++;
    // Stops the test before list[n - 1] and list[n - 2] could index in front of the array.
    ASSERT_GE(n, 2u);
    EXPECT_EQ(SM_MD_SM3, list[n - 1]);
    EXPECT_EQ(MBEDTLS_MD_MD2, list[n - 2]);

    unsigned char out[32];
    // /dev/null can be opened and read, so the error has to come from the record itself and not
    // from a failed file access.
    EXPECT_EQ(MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE, sm3_info.file_func("/dev/null", out));
}

// The generic calls over SM3 and over the library's digests, against OpenSSL.
TEST(SmEntries, DigestCallsMatchOpenssl)
{
    // A 70-byte key takes both HMAC paths: it is longer than the 64-byte block of SM3, SHA-1 and
    // SHA-256 and gets hashed first, but it fits the 128-byte block of SHA-512 and is used as it
    // is.
    Bytes data = randomBytes(300), key = randomBytes(70);
    const struct
    {
        mbedtls_md_type_t type;
        const EVP_MD* md;
    } cases[] = {{SM_MD_SM3, EVP_sm3()},
                 {MBEDTLS_MD_SHA256, EVP_sha256()},
                 {MBEDTLS_MD_SHA1, EVP_sha1()},
                 {MBEDTLS_MD_SHA512, EVP_sha512()}};
    for (const auto& c : cases)
    {
        const sm_md_info_t* info = sm_md_info_from_type(c.type);
        ASSERT_NE(nullptr, info);
        // got is sized from the record, 20 bytes for SHA-1 and 64 for SHA-512, while want starts
        // at OpenSSL's maximum and is trimmed to the reported length. A wrong size in a record
        // thus shows up as a mismatch.
        Bytes want(EVP_MAX_MD_SIZE), got(info->size);
        unsigned int wl = 0;
        EVP_Digest(data.data(), data.size(), want.data(), &wl, c.md, nullptr);
        want.resize(wl);
        ASSERT_EQ(0, sm_md(info, data.data(), data.size(), got.data()));
        EXPECT_EQ(toHex(want), toHex(got)) << info->name;

        sm_md_context_t ctx;
        sm_md_init(&ctx);
        // The final 1 asks for HMAC support in the context, as in mbedTLS, because the same
        // context goes on to the HMAC calls below.
        ASSERT_EQ(0, sm_md_setup(&ctx, info, 1));
        ASSERT_EQ(0, sm_md_starts(&ctx));
        // 100 is no multiple of a 64- or 128-byte block, so the second update has to join data to
        // a partly filled block.
        sm_md_update(&ctx, data.data(), 100);
        sm_md_update(&ctx, data.data() + 100, 200);
        ASSERT_EQ(0, sm_md_finish(&ctx, got.data()));
        EXPECT_EQ(toHex(want), toHex(got)) << info->name << " in parts";

        Bytes mac(EVP_MAX_MD_SIZE);
        HMAC(c.md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(),
             &wl);
        mac.resize(wl);
        // Starts an HMAC on the context that has just finished a plain digest, without a new setup
        // in between.
        ASSERT_EQ(0, sm_md_hmac_starts(&ctx, key.data(), key.size()));
        sm_md_hmac_update(&ctx, data.data(), data.size());
        ASSERT_EQ(0, sm_md_hmac_finish(&ctx, got.data()));
        EXPECT_EQ(toHex(mac), toHex(got)) << info->name << " HMAC";
        // Reset takes no key, so an equal MAC on the second run shows that the key material is
        // still in the context after finish.
        ASSERT_EQ(0, sm_md_hmac_reset(&ctx));
        sm_md_hmac_update(&ctx, data.data(), data.size());
        ASSERT_EQ(0, sm_md_hmac_finish(&ctx, got.data()));
        EXPECT_EQ(toHex(mac), toHex(got)) << info->name << " HMAC after reset";
        ASSERT_EQ(0,
                  sm_md_hmac(info, key.data(), key.size(), data.data(), data.size(), got.data()));
        EXPECT_EQ(toHex(mac), toHex(got));
        sm_md_free(&ctx);
    }
}

TEST(SmEntries, OidAndCurveRows)
{
    mbedtls_md_type_t md;
    mbedtls_pk_type_t pk;
    const char* desc = nullptr;
    mbedtls_asn1_buf sig = OID(SM_OID_SM2_WITH_SM3);
    ASSERT_EQ(0, sm_oid_get_sig_alg(&sig, &md, &pk));
    EXPECT_EQ(SM_MD_SM3, md);
    EXPECT_EQ(SM_PK_SM2, pk);
    ASSERT_EQ(0, sm_oid_get_sig_alg_desc(&sig, &desc));
    EXPECT_STREQ("SM2 with SM3", desc);
    mbedtls_asn1_buf rsa = OID(MBEDTLS_OID_PKCS1_SHA256);
    ASSERT_EQ(0, sm_oid_get_sig_alg(&rsa, &md, &pk)) << "the library's rows still answer";
    EXPECT_EQ(MBEDTLS_MD_SHA256, md);

    const char* oid = nullptr;
    size_t olen = 0;
    ASSERT_EQ(0, sm_oid_get_oid_by_sig_alg(SM_PK_SM2, SM_MD_SM3, &oid, &olen));
    // The object identifier is 8 bytes long. Comparing whole vectors checks the returned length as
    // well as the contents.
    EXPECT_EQ(Bytes(SM_OID_SM2_WITH_SM3, SM_OID_SM2_WITH_SM3 + 8), Bytes(oid, oid + olen));
    // The lookup has to match the pair of key type and digest: SM2 together with SHA-256 has no
    // row, although each is known by itself.
    EXPECT_EQ(MBEDTLS_ERR_OID_NOT_FOUND,
              sm_oid_get_oid_by_sig_alg(SM_PK_SM2, MBEDTLS_MD_SHA256, &oid, &olen));
    // No digest row for SM3.
    EXPECT_EQ(MBEDTLS_ERR_OID_NOT_FOUND, mbedtls_oid_get_oid_by_md(SM_MD_SM3, &oid, &olen));

    // id-ecPublicKey stays the library's EC key; both key types write it.
    mbedtls_asn1_buf ec = OID(MBEDTLS_OID_EC_ALG_UNRESTRICTED);
    // The mapping is not symmetric. The OID reads back as a plain EC key, while both EC and SM2
    // keys are written with it, so the curve is what tells an SM2 key apart.
    ASSERT_EQ(0, sm_oid_get_pk_alg(&ec, &pk));
    EXPECT_EQ(MBEDTLS_PK_ECKEY, pk);
    for (mbedtls_pk_type_t t : {MBEDTLS_PK_ECKEY, SM_PK_SM2})
    {
        ASSERT_EQ(0, sm_oid_get_oid_by_pk_alg(t, &oid, &olen));
        EXPECT_EQ(MBEDTLS_OID_SIZE(MBEDTLS_OID_EC_ALG_UNRESTRICTED), olen);
        EXPECT_EQ(0, memcmp(oid, MBEDTLS_OID_EC_ALG_UNRESTRICTED, olen));
    }

    mbedtls_ecp_group_id g;
    mbedtls_asn1_buf curve = OID(SM_OID_SM2_CURVE);
    ASSERT_EQ(0, sm_oid_get_ec_grp(&curve, &g));
    EXPECT_EQ(SM_ECP_DP_SM2, g);
    ASSERT_EQ(0, sm_oid_get_oid_by_ec_grp(SM_ECP_DP_SM2, &oid, &olen));
    EXPECT_EQ(0, memcmp(oid, SM_OID_SM2_CURVE, olen));
    // A curve of the library goes through the same call, to show that the SM2 row adds to the
    // library's rows and does not hide them.
    mbedtls_asn1_buf p256 = OID(MBEDTLS_OID_EC_GRP_SECP256R1);
    ASSERT_EQ(0, sm_oid_get_ec_grp(&p256, &g));
    EXPECT_EQ(MBEDTLS_ECP_DP_SECP256R1, g);

    mbedtls_ecp_group grp;
    mbedtls_ecp_group_init(&grp);
    ASSERT_EQ(0, sm_ecp_group_load(&grp, SM_ECP_DP_SM2));
    EXPECT_EQ(SM_ECP_DP_SM2, grp.id);
    EXPECT_EQ(256u, grp.nbits);
    // Loads a second curve into the same group with no free in between, so the load itself has to
    // replace the SM2 parameters.
    ASSERT_EQ(0, sm_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1));
    EXPECT_EQ(MBEDTLS_ECP_DP_SECP256R1, grp.id);
    mbedtls_ecp_group_free(&grp);
}

TEST(SmEntries, PublicKeyRecord)
{
    EXPECT_EQ(&sm2_info, sm_pk_info_from_type(SM_PK_SM2));
    EXPECT_EQ(mbedtls_pk_info_from_type(MBEDTLS_PK_RSA), sm_pk_info_from_type(MBEDTLS_PK_RSA));
    // These two types have no record in the library either, so the layer's fallback has to pass
    // the null on.
    EXPECT_EQ(nullptr, sm_pk_info_from_type(MBEDTLS_PK_RSA_ALT));
    EXPECT_EQ(nullptr, sm_pk_info_from_type(MBEDTLS_PK_RSASSA_PSS));

    Drbg drbg;
    Pkey theirs = opensslSm2Generate();
    Pk pub, prv;
    parseSpki(spkiOf(theirs.get()), pub.get());
    EXPECT_EQ(SM_PK_SM2, mbedtls_pk_get_type(pub.get()));
    EXPECT_STREQ("SM2", mbedtls_pk_get_name(pub.get()));
    EXPECT_EQ(256u, mbedtls_pk_get_bitlen(pub.get()));
    EXPECT_TRUE(mbedtls_pk_can_do(pub.get(), SM_PK_SM2));
    // SM2 and ECDSA signatures are different algorithms over the same kind of key, so the record
    // must not offer itself for ECDSA.
    EXPECT_FALSE(mbedtls_pk_can_do(pub.get(), MBEDTLS_PK_ECDSA));

    // A private key set up through the library's interface.
    ASSERT_EQ(0, mbedtls_pk_setup(prv.get(), sm_pk_info_from_type(SM_PK_SM2)));
    // Points into the context owned by prv, so it must not be freed separately and is valid only
    // while prv lives. Writes through it change the key that the pk calls below use.
    sm2_context* key = sm_pk_sm2(prv.get());
    ASSERT_NE(nullptr, key);
    Bytes d = opensslPrivate(theirs.get());
    ASSERT_EQ(0, mbedtls_mpi_read_binary(&key->d, d.data(), d.size()));
    Bytes pt = opensslPublic(theirs.get());
    // The public key is an uncompressed point of 65 bytes: a format byte, then x from offset 1 and
    // y from offset 33.
    ASSERT_EQ(0, sm2_pubkey_read_binary(key, pt.data() + 1, pt.data() + 33));

    // r || s signatures through the library's calls, checked by OpenSSL too.
    Bytes e = randomBytes(32), sig(64);
    size_t slen = 0;
    // MBEDTLS_MD_NONE says that e is an already computed digest, so its length of 32 is passed
    // explicitly.
    ASSERT_EQ(0, mbedtls_pk_sign(prv.get(), MBEDTLS_MD_NONE, e.data(), e.size(), sig.data(), &slen,
                                 mbedtls_ctr_drbg_random, &drbg.drbg));
    EXPECT_EQ(64u, slen);
    EXPECT_EQ(0, mbedtls_pk_verify(pub.get(), MBEDTLS_MD_NONE, e.data(), e.size(), sig.data(), 64));
    // OpenSSL expects a DER signature, so the raw 64 bytes are cut into r and s of 32 bytes each
    // and encoded first.
    EXPECT_TRUE(opensslVerifyDigest(
        theirs.get(), e,
        sigToDer(Bytes(sig.begin(), sig.begin() + 32), Bytes(sig.begin() + 32, sig.end()))));
    // The raw form carries no length of its own, so anything but 64 bytes has to be refused, even
    // when just the last byte is left out.
    EXPECT_NE(0, mbedtls_pk_verify(pub.get(), MBEDTLS_MD_NONE, e.data(), e.size(), sig.data(), 63));

    // The pair check really checks the pair.
    EXPECT_EQ(0, mbedtls_pk_check_pair(pub.get(), prv.get()));
    Pkey other = opensslSm2Generate();
    Pk otherPub;
    parseSpki(spkiOf(other.get()), otherPub.get());
    EXPECT_NE(0, mbedtls_pk_check_pair(otherPub.get(), prv.get()));
    Bytes wrongD = opensslPrivate(other.get());
    // Swaps in another key's d but leaves Q alone. A check that merely compared the two public
    // points would still pass, so the pair check has to use d.
    ASSERT_EQ(0, mbedtls_mpi_read_binary(&key->d, wrongD.data(), wrongD.size()));
    EXPECT_NE(0, mbedtls_pk_check_pair(pub.get(), prv.get())) << "same Q, d of another key";
    // Puts the right d back, as the decryption further down depends on it.
    ASSERT_EQ(0, mbedtls_mpi_read_binary(&key->d, d.data(), d.size()));

    // Encryption and decryption through the record: ciphertexts OpenSSL reads.
    Bytes msg = randomBytes(50), ct(50 + 97), back(50);
    size_t olen = 0;
    ASSERT_EQ(0, mbedtls_pk_encrypt(pub.get(), msg.data(), msg.size(), ct.data(), &olen, ct.size(),
                                    mbedtls_ctr_drbg_random, &drbg.drbg));
    EXPECT_EQ(ct.size(), olen);
    // OpenSSL works on the DER form of the ciphertext, so the raw output is converted before it is
    // decrypted there.
    EXPECT_EQ(msg, opensslCrypt(theirs.get(), false, ciphertextToDer(ct)));
    ASSERT_EQ(0, mbedtls_pk_decrypt(prv.get(), ct.data(), ct.size(), back.data(), &olen,
                                    back.size(), mbedtls_ctr_drbg_random, &drbg.drbg));
    EXPECT_EQ(msg, back);
    // One byte less than the 147 needed: the call has to honour the buffer size and fail instead
    // of writing past it.
    EXPECT_NE(0, mbedtls_pk_encrypt(pub.get(), msg.data(), msg.size(), ct.data(), &olen,
                                    ct.size() - 1, mbedtls_ctr_drbg_random, &drbg.drbg));
}

TEST(SmEntries, SubjectPublicKeyInfo)
{
    // SM2: 91 bytes, id-ecPublicKey with the SM2 curve, as OpenSSL writes it.
    Pkey theirs = opensslSm2Generate();
    Bytes spki = spkiOf(theirs.get());
    Pk pk;
    parseSpki(spki, pk.get());
    Bytes buf(200);
    // DER is written backwards from the end of the buffer, so the 91 bytes lie at offsets 109 to
    // 199 and not at the start. They are made up of a 2-byte header, 21 bytes of algorithm and
    // curve, and a 68-byte BIT STRING with the point.
    int n = sm_pk_write_pubkey_der(pk.get(), buf.data(), buf.size());
    ASSERT_EQ(91, n);
    EXPECT_EQ(toHex(spki), toHex(Bytes(buf.end() - n, buf.end())));
    // 90 bytes is one short of the encoding, the tightest size that has to fail.
    EXPECT_EQ(MBEDTLS_ERR_ASN1_BUF_TOO_SMALL, sm_pk_write_pubkey_der(pk.get(), buf.data(), 90));
    // The writer moves p back from the end of the buffer, so after the call it points at the first
    // byte of the point.
    unsigned char* p = buf.data() + buf.size();
    ASSERT_EQ(65, sm_pk_write_pubkey(&p, buf.data(), pk.get()));
    EXPECT_EQ(toHex(opensslPublic(theirs.get())), toHex(p, 65));

    // A secp256r1 key stays the library's EC key and signs as ECDSA.
    Pkey nist(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Bytes nspki = spkiOf(nist.get());
    Pk ec;
    parseSpki(nspki, ec.get());
    EXPECT_EQ(MBEDTLS_PK_ECKEY, mbedtls_pk_get_type(ec.get()));
    EXPECT_EQ(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*ec.get())->grp.id);
    EXPECT_TRUE(mbedtls_pk_can_do(ec.get(), MBEDTLS_PK_ECDSA));
    n = sm_pk_write_pubkey_der(ec.get(), buf.data(), buf.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(toHex(nspki), toHex(Bytes(buf.end() - n, buf.end())));

    // An SM2 point off the curve and a truncated key are refused.
    Bytes bad = spki;
    // The last byte belongs to y, so x stays the same while y changes by one and the point no
    // longer satisfies the curve equation. The encoding itself remains well formed, which leaves
    // the point check to refuse it.
    bad.back() ^= 1;
    Pk refused;
    p = bad.data();
    EXPECT_NE(0, sm_pk_parse_subpubkey(&p, bad.data() + bad.size(), refused.get()));
    // A failed parse must leave the context without a record. The same context is then used again
    // for the truncated key below.
    EXPECT_EQ(nullptr, refused.pk.pk_info);
    // The lengths inside still announce the full 91 bytes, one more than the buffer holds.
    Bytes cut(spki.begin(), spki.end() - 1);
    p = cut.data();
    EXPECT_NE(0, sm_pk_parse_subpubkey(&p, cut.data() + cut.size(), refused.get()));
}

// DER signatures: SM2 on curve 16 (33-byte INTEGERs too), ECDSA elsewhere.
TEST(SmEntries, DerSignatureReader)
{
    Pkey theirs = opensslSm2Generate();
    sm2_context ctx;
    ASSERT_EQ(0, sm2_init(&ctx));
    Bytes pt = opensslPublic(theirs.get());
    ASSERT_EQ(0, sm2_pubkey_read_binary(&ctx, pt.data() + 1, pt.data() + 33));

    int long_forms = 0;
    // Runs at least 40 rounds and then goes on, up to 200, until a signature with a 33-byte
    // INTEGER has turned up. Signatures are random, so a fixed small count could miss that form.
    for (int i = 0; i < 200 && (i < 40 || long_forms == 0); i++)
    {
        Bytes e = randomBytes(32);
        Bytes der = opensslSignDigest(theirs.get(), e);
        // A 32-byte value with its top bit set gets a leading zero in DER and so takes 0x21 bytes.
        // der[3] is the length of r, which starts at offset 4. With 0x20 there, r ends at 35, the
        // tag of s is at 36 and its length at 37, that is 5 + 32.
        long_forms += der[3] == 0x21 || der[5 + der[3]] == 0x21;
        ASSERT_EQ(0, sm_ecdsa_read_signature(&ctx, e.data(), e.size(), der.data(), der.size()))
            << toHex(der);
        // One flipped bit in the digest leaves the signature well formed, so the error has to be
        // the verification failure and not a parsing error.
        e[0] ^= 1;
        EXPECT_EQ(MBEDTLS_ERR_ECP_VERIFY_FAILED,
                  sm_ecdsa_read_signature(&ctx, e.data(), e.size(), der.data(), der.size()));
        if (i == 0)
        {
            // Flips the bit back: the trailing-byte case expects its own error code for a
            // signature that is otherwise valid for e.
            e[0] ^= 1;
            Bytes trailing = der;
            trailing.push_back(0);
            trailing[1]++;  // a valid signature, then a byte more inside the SEQUENCE
            EXPECT_EQ(MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH,
                      sm_ecdsa_read_signature(&ctx, e.data(), e.size(), trailing.data(),
                                              trailing.size()));
            Bytes notSeq = der;
            // 0x31 is the tag of a SET. The expected value is a sum because mbedTLS adds a
            // low-level ASN.1 code to the high-level one.
            notSeq[0] = 0x31;
            EXPECT_EQ(
                MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG,
                sm_ecdsa_read_signature(&ctx, e.data(), e.size(), notSeq.data(), notSeq.size()));
            // Here the added byte lies outside the SEQUENCE, whose length stays as it was. The
            // outer length check has to catch it, with a different error from the byte inside.
            Bytes extra = der;
            extra.push_back(0);
            EXPECT_EQ(
                MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH,
                sm_ecdsa_read_signature(&ctx, e.data(), e.size(), extra.data(), extra.size()));
        }
    }
    EXPECT_GT(long_forms, 0) << "a signature with a 33-byte INTEGER was among them";

    // Another curve: the library's ECDSA, with an OpenSSL ECDSA signature.
    Pkey nist(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // Room for an uncompressed P-256 point: one format byte and two coordinates of 32 bytes. nlen
    // receives the length actually written, and the point reader is given that.
    Bytes npt(65);
    size_t nlen = 0;
    EVP_PKEY_get_octet_string_param(nist.get(), OSSL_PKEY_PARAM_PUB_KEY, npt.data(), npt.size(),
                                    &nlen);
    sm2_context ec;
    ASSERT_EQ(0, sm2_init(&ec));
    // Replaces the curve that sm2_init set up. The context type stays sm2_context, so the reader
    // has to go by the group in it when choosing between SM2 and ECDSA.
    ASSERT_EQ(0, mbedtls_ecp_group_load(&ec.grp, MBEDTLS_ECP_DP_SECP256R1));
    ASSERT_EQ(0, mbedtls_ecp_point_read_binary(&ec.grp, &ec.Q, npt.data(), nlen));
    Bytes e = randomBytes(32);
    Bytes der = opensslSignDigest(nist.get(), e);
    EXPECT_EQ(0, sm_ecdsa_read_signature(&ec, e.data(), e.size(), der.data(), der.size()));
    sm2_free(&ec);
    sm2_free(&ctx);
}
