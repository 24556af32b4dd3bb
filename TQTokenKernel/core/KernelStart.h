// The kernel's start and stop per module id (InitTQToken / FreeTQToken) and
// its provider name. A start binds the utility, device and software algorithm
// libraries, maps the card lock, reads the settings and attaches the segments;
// the last stop of a process undoes it.
#ifndef TQ_KERNEL_START_H
#define TQ_KERNEL_START_H

// 0, 0x10000006 when a library or the card lock cannot be had, or the
// segments' start code.
unsigned long KernelStart(unsigned long ulModuleName);
// Undoes one start of the same module that succeeded (nothing otherwise).
void KernelStop(unsigned long ulModuleName);
// The CSP name with its NUL, two-call; -1 when none is configured.
unsigned long KernelProviderName(char* pszName, unsigned long* pulNameLen);

#endif
