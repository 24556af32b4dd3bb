// Marks a function as part of a library's exported interface. Everything else
// is hidden, and each library's version script keeps only its listed names.
#ifndef TQ_EXPORT_H
#define TQ_EXPORT_H

#define TQ_EXPORT __attribute__((visibility("default")))

#endif
