// Marks a function as part of a library's exported interface. Everything else
// is hidden, and each library's version script keeps only its listed names.
//
// A definition states its linkage with the export mark: TQ_EXPORT_C for a
// plain name, TQ_EXPORT_CXX for the few names a caller must find decorated
// with their parameter types.
#ifndef TQ_EXPORT_H
#define TQ_EXPORT_H

#define TQ_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define TQ_EXPORT_C   extern "C" TQ_EXPORT
#define TQ_EXPORT_CXX TQ_EXPORT
#endif

// An exported signature, written once in its library's interface header: the
// pointer type PFN_name that callers bind the name by and, while the library
// itself is compiled, the prototype. Each header picks the form for its
// library (TQUTIL_API and the like), so both come from the one line.
#define TQ_API_POINTER(ret, name, args) typedef ret(*PFN_##name) args
#define TQ_API_PROTOTYPE(ret, name, args) \
    TQ_API_POINTER(ret, name, args);      \
    TQ_EXPORT ret name args
#ifdef __cplusplus
// The same for a name with C++ linkage, declared inside an extern "C" block.
#define TQ_API_PROTOTYPE_CXX(ret, name, args) \
    TQ_API_POINTER(ret, name, args);          \
    extern "C++" TQ_EXPORT ret name args
#endif

#endif
