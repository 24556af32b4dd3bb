// The kernel's debug trace (TQToken_DebugTrace).
#ifndef TQ_KERNEL_TRACE_H
#define TQ_KERNEL_TRACE_H

#include <cstdarg>

// Writes nothing without the utility library, a format, a matching level or
// a log file; the caller's last error is kept.
void KernelTraceV(unsigned long ulLevelMask, const char* pszSource, long lLine,
                  const char* pszFormat, va_list args);

#endif
