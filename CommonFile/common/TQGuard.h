// The one guard that keeps exceptions from leaving an exported function:
//
//     TQ_EXPORT_C unsigned long X(...)
//     {
//         return TQGuard(TQ_ERROR_GENERAL, [&] { return layer::X(...); });
//     }
//
// Any exception becomes the given failure value; the three-argument form
// answers a failed allocation with a value of its own. The one-argument form
// is for calls without a result.
#ifndef TQ_GUARD_H
#define TQ_GUARD_H

#include <new>
#include <type_traits>

template <typename T>
struct TQGuardResult
{
    typedef T type;
};

template <typename F, typename R = typename std::invoke_result<F&>::type>
R TQGuard(typename TQGuardResult<R>::type failure, F&& body) noexcept
{
    try
    {
        return body();
    }
    catch (...)
    {
        return failure;
    }
}

template <typename F, typename R = typename std::invoke_result<F&>::type>
R TQGuard(typename TQGuardResult<R>::type failure, typename TQGuardResult<R>::type noMemory,
          F&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return noMemory;
    }
    catch (...)
    {
        return failure;
    }
}

template <typename F>
void TQGuard(F&& body) noexcept
{
    static_assert(std::is_void<typename std::invoke_result<F&>::type>::value,
                  "a guarded call with a result names its failure value");
    try
    {
        body();
    }
    catch (...)
    {
    }
}

#endif
