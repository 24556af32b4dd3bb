// Process-wide state of the kernel's start and stop.
#ifndef TQ_KERNEL_STATE_H
#define TQ_KERNEL_STATE_H

// Incremented by each InitTQToken that reads the configuration, decremented
// by FreeTQToken.
extern unsigned long g_dwDllCount;

// Bindings that started successfully and are not yet freed: the last
// FreeTQToken of a process (a host and its flow library may both bind the
// kernel) releases the utility library and detaches the segments.
unsigned long KernelBindingCount();

#endif
