// The provider's debug log: one line per call into /tmp/voktkfb/tqp11_log.log
// while that folder exists (nothing is created; a folder found missing is
// looked for again a second later). Never a PIN, key or APDU byte.
#ifndef TQ_P11_DEBUG_LOG_H
#define TQ_P11_DEBUG_LOG_H

void OCK_LOG_DEBUG(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
