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
#define TQ_EXPORT_C extern "C" TQ_EXPORT
#define TQ_EXPORT_CXX TQ_EXPORT
#endif

#endif
