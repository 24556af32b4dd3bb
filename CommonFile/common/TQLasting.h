// An object that lives until the process ends: made in place when its holder
// is made and never destroyed, so that no exit-time destructor takes it away.
// A host may finalise a library from its own exit handler, from another
// library's destructor, after the static objects of every library have been
// destroyed; the calls of that finalisation still find these objects. Their
// owner releases what they hold where the library's state ends (C_Finalize,
// the kernel's last unbinding), so that an unloaded library leaves nothing.
#ifndef TQ_LASTING_H
#define TQ_LASTING_H

#include <new>
#include <utility>

template <typename T>
class TQLasting
{
public:
    template <typename... A>
    explicit TQLasting(A&&... args)
    {
        ::new (static_cast<void*>(m_storage)) T(std::forward<A>(args)...);
    }
    TQLasting(const TQLasting&) = delete;
    TQLasting& operator=(const TQLasting&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(m_storage)); }
    T* operator->() { return &**this; }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

#endif
