// A byte buffer for secrets (PINs, session keys, derived keys) that wipes
// every block it gives back, on growth and at its end, so that no return path
// needs its own wipe. There is no small-buffer storage that would escape it.
#ifndef TQ_SECRET_H
#define TQ_SECRET_H

#include <cstddef>
#include <new>
#include <vector>

#include "TQWipe.h"

template <typename T>
struct TQWipingAllocator
{
    typedef T value_type;

    TQWipingAllocator() noexcept {}
    template <typename U>
    TQWipingAllocator(const TQWipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        TQSecureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }
};

template <typename T, typename U>
bool operator==(const TQWipingAllocator<T>&, const TQWipingAllocator<U>&) noexcept
{
    return true;
}

template <typename T, typename U>
bool operator!=(const TQWipingAllocator<T>&, const TQWipingAllocator<U>&) noexcept
{
    return false;
}

// Secret bytes of a length known at run time.
typedef std::vector<unsigned char, TQWipingAllocator<unsigned char>> TQSecretBytes;

// Secret bytes of a fixed length on the stack, wiped when they go out of scope.
template <std::size_t N>
class TQSecretArray
{
public:
    TQSecretArray() : m_bytes() {}
    ~TQSecretArray() { TQSecureWipe(m_bytes, N); }

    unsigned char* data() { return m_bytes; }
    const unsigned char* data() const { return m_bytes; }
    static constexpr std::size_t size() { return N; }
    unsigned char& operator[](std::size_t i) { return m_bytes[i]; }
    const unsigned char& operator[](std::size_t i) const { return m_bytes[i]; }

private:
    TQSecretArray(const TQSecretArray&) = delete;
    TQSecretArray& operator=(const TQSecretArray&) = delete;
    unsigned char m_bytes[N];
};

#endif
