// The card-key derivation's own MD5 (RFC 1321), SHA-1 (FIPS 180) and single
// DES (FIPS 46, encryption only). Nothing else in the kernel uses them: every
// other digest and cipher comes from the software algorithm library.
#ifndef TQ_KEYGEN_PRIMITIVES_H
#define TQ_KEYGEN_PRIMITIVES_H

#include <cstddef>
#include <cstdint>

namespace keygen
{
class Md5
{
public:
    Md5();
    ~Md5();
    void Update(const unsigned char* data, size_t len);
    void Final(unsigned char digest[16]);

private:
    void Block(const unsigned char* block);
    uint32_t m_state[4];
    uint64_t m_total;
    unsigned char m_buffer[64];
    size_t m_used;
};

class Sha1
{
public:
    Sha1();
    ~Sha1();
    void Update(const unsigned char* data, size_t len);
    void Final(unsigned char digest[20]);

private:
    void Block(const unsigned char* block);
    uint32_t m_state[5];
    uint64_t m_total;
    unsigned char m_buffer[64];
    size_t m_used;
};

// One 8-byte block under an 8-byte key (parity bits ignored).
void DesEncrypt(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]);
}  // namespace keygen

#endif
