// The key's key pairs (files 3000 to 301E): RSA-1024, RSA-2048 and SM2,
// generated on the key or imported part by part, with the private-key
// operations the commands run. The arithmetic is OpenSSL's, in the card's
// library context.
#ifndef KEYSIM_CARD_KEY_PAIRS_H
#define KEYSIM_CARD_KEY_PAIRS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace keysim
{
// The size codes the generation and import commands carry.
enum class KeyType : uint8_t
{
    Rsa1024 = 0x01,
    Rsa2048 = 0x02,
    Sm2 = 0x04,
};

// false for a code that names no key type.
bool KeyTypeOfCode(uint8_t code, KeyType& type);
const char* KeyTypeName(KeyType type);

class KeyPair
{
public:
    KeyPair(KeyType type, uint8_t usage, std::shared_ptr<EVP_PKEY> key)
        : m_type(type), m_usage(usage), m_key(std::move(key))
    {
    }

    KeyType Type() const { return m_type; }
    bool IsRsa() const { return m_type != KeyType::Sm2; }
    uint8_t Usage() const { return m_usage; }
    // Modulus bytes of an RSA key; 32 for SM2.
    size_t Size() const;

    // RSA: the modulus, k bytes. SM2: X or Y (which 1 or 2), 32 bytes each.
    Bytes PublicPart(int which) const;
    // The RSA private-key operation on k bytes, k bytes out; false when the
    // value is not below the modulus.
    bool RsaPrivate(const Bytes& block, Bytes& out) const;
    // SM2 signature r || s of a 32-byte e taken as given.
    bool Sm2Sign(const Bytes& e, Bytes& rs) const;
    // SM2 decryption of C1 (x1 || y1, no 04) || C3 || C2; false on a wrong C3
    // or a point off the curve.
    bool Sm2Decrypt(const Bytes& ciphertext, Bytes& plain) const;
    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of the SM2 key.
    Bytes Sm2Z(const Bytes& id) const;
    // OpenSSL's check that the private and public halves belong together.
    bool Check() const;

    // The numbers of the pair in the order of the import's part codes: RSA
    // n e p q dp dq qinv; SM2 X Y D.
    std::vector<Bytes> Numbers() const;
    // A pair from those numbers, checked as an import's end checks them
    // (RSA: n of the type's size, n = p q, dp, dq and qinv belong to p, q
    // and e; SM2: D G = (X, Y)); null when they do not make one.
    static std::shared_ptr<KeyPair> FromNumbers(KeyType type, uint8_t usage,
                                                const std::vector<Bytes>& numbers);
    // A new pair; null when OpenSSL fails.
    static std::shared_ptr<KeyPair> Generate(KeyType type, uint8_t usage);

private:
    KeyType m_type;
    uint8_t m_usage;
    std::shared_ptr<EVP_PKEY> m_key;
};

class CardKeyPairs
{
public:
    static constexpr int kPairs = 31;  // key pair n has file 3000 | n

    // The pair n, or null.
    const KeyPair* Find(int n) const;
    void Store(int n, std::shared_ptr<KeyPair> pair);
    void Erase(int n);
    void EraseAll();
    // "05:rsa1024 06:sm2", the pairs the key holds.
    std::string Summary() const;

    // An import: the start names the pair, the parts come one by one
    // (RSA 01 n, 02 e, 04 p, 08 q, 10 dp, 20 dq, 40 qinv; SM2 01 X, 02 Y,
    // 04 D) and the end checks them and stores the pair. Parts live only in
    // memory and are wiped when the import ends.
    void ImportStart(int n, KeyType type, uint8_t usage);
    bool Importing() const { return m_import.active; }
    enum class Part
    {
        Taken,
        Unknown,  // no such part for the key type
        TooLong,
    };
    Part ImportPart(uint8_t code, const Bytes& value);
    // false (nothing stored) when a part is missing or they do not make a pair.
    bool ImportEnd();
    void ImportCancel();

    // State file lines: "keypair N TYPE USAGE HEX...", the numbers of Numbers().
    static const char* Kind() { return "keypair"; }
    void Write(std::vector<std::string>& lines) const;
    bool Read(const std::vector<std::string>& words, std::string& error);

private:
    struct Import
    {
        bool active = false;
        int n = 0;
        KeyType type = KeyType::Sm2;
        uint8_t usage = 0;
        std::map<uint8_t, Bytes> parts;
    };

    std::shared_ptr<KeyPair> m_pairs[kPairs];
    Import m_import;
};
}  // namespace keysim

#endif
