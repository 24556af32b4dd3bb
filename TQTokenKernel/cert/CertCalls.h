// The certificate calls behind the TQToken_ certificate exports.
#ifndef TQ_CERT_CALLS_H
#define TQ_CERT_CALLS_H

namespace certcalls
{
// The slot's next certificate in the kernel's cache: bFirst (as a 16-bit
// value) starts from index 1. Each thread keeps its own position, and empty
// entries are passed over, so the list ends only after index 16.
unsigned long ReadMemCert(unsigned long slot, unsigned char* out, unsigned long* len,
                          unsigned long bFirst);
unsigned long ReadMemCertByIndex(unsigned long slot, unsigned long index, unsigned char* out,
                                 unsigned long* len);
}  // namespace certcalls

#endif
