// The certificate calls behind the TQToken_ certificate exports.
#ifndef TQ_CERT_CALLS_H
#define TQ_CERT_CALLS_H

namespace certcalls
{
// Certificate file index of the key; with an output the certificate also
// goes to the cache.
unsigned long ReadCert(void* hDevice, unsigned long index, unsigned char* out, unsigned long* len);
// Nothing is written unless the DER parses as a certificate that fits the
// file: then the file, the cache entry and the validity record.
unsigned long WriteCert(void* hDevice, unsigned long index, const unsigned char* der,
                        unsigned long len);
// Drops the index from its container; once that record is written, the
// certificate file, the object-info record and the cache entry are emptied.
unsigned long DeleteUserCert(void* hDevice, unsigned long index);
unsigned long DeleteMemCert(void* hDevice, unsigned long index, const unsigned char* cert,
                            unsigned long len);
unsigned long ClearMemInfo(unsigned long slot, unsigned long flags);
unsigned long GetAccelerate(void* hDevice, char* notBefore, unsigned long* nbLen, char* notAfter,
                            unsigned long* naLen);
unsigned long SetAccelerate(void* hDevice, const char* notBefore, unsigned long nbLen,
                            const char* notAfter, unsigned long naLen);

// The slot's next certificate in the kernel's cache: bFirst (as a 16-bit
// value) starts from index 1. Each thread keeps its own position, and empty
// entries are passed over, so the list ends only after index 16.
unsigned long ReadMemCert(unsigned long slot, unsigned char* out, unsigned long* len,
                          unsigned long bFirst);
unsigned long ReadMemCertByIndex(unsigned long slot, unsigned long index, unsigned char* out,
                                 unsigned long* len);
}  // namespace certcalls

#endif
