// The bytes of one fuzz input, taken from the front as the target needs them;
// once they run out every read answers zero or empty.
#ifndef TQ_FUZZ_INPUT_H
#define TQ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }

    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }

    uint32_t Number(unsigned bytes)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i)
            v = (v << 8) | Byte();
        return v;
    }

    // Up to maxLength bytes, the length first.
    std::vector<uint8_t> Bytes(size_t maxLength)
    {
        size_t n = maxLength > 255 ? Number(2) : Byte();
        if (n > maxLength)
            n = maxLength;
        if (n > m_size - (m_at < m_size ? m_at : m_size))
            n = m_size - (m_at < m_size ? m_at : m_size);
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }

    std::string Text(size_t maxLength)
    {
        std::vector<uint8_t> b = Bytes(maxLength);
        return std::string(b.begin(), b.end());
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

#endif
