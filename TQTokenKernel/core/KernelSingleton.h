// One object of the kernel per process, made at its first use and freed at
// the last unbinding of the kernel in the process (KernelStop): a host that
// loads and unloads the kernel at every start and end (a PKCS#11 host at
// C_Initialize and C_Finalize) leaves nothing of it behind.
#ifndef TQ_KERNEL_SINGLETON_H
#define TQ_KERNEL_SINGLETON_H

#include <mutex>

template <typename T>
class KernelSingleton
{
public:
    static T& Instance()
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (s_object == nullptr)
            s_object = new T();
        return *s_object;
    }
    // The object when one is made, else null (none is made).
    static T* Existing()
    {
        std::lock_guard<std::mutex> guard(s_lock);
        return s_object;
    }
    // The next use makes a new one. The callers of the kernel have ended
    // their calls: no reference of the old one is in use.
    static void Release()
    {
        T* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(s_lock);
            object = s_object;
            s_object = nullptr;
        }
        delete object;
    }

private:
    static inline std::mutex s_lock;
    static inline T* s_object = nullptr;
};

#endif
