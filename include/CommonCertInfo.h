// The record one certificate of a key travels in inside a process: the bank
// interface's certificate lists and certificate information, the key
// manager's certificate page and viewer. It never crosses a process; each
// deliverable that uses it declares it from here, natural alignment, with the
// layout pinned below.
#ifndef TQ_COMMON_CERT_INFO_H
#define TQ_COMMON_CERT_INFO_H

#include <stddef.h>
#include <stdint.h>

#define TQ_CERT_INFO_DER_LEN       4096
#define TQ_CERT_INFO_SUBJECT_LEN   512
#define TQ_CERT_INFO_CONTAINER_LEN 256

// Key spec: 1 exchange key pair, 2 signature key pair. Key type: 1 RSA 1024
// bits, 2 RSA 2048 bits, 3 SM2.
typedef struct common_cert_info
{
    uint64_t certIndex;  // the certificate's id on the key (1 to 16)
    uint8_t keySpec;
    uint8_t keyType;
    unsigned char certificate[TQ_CERT_INFO_DER_LEN];  // DER
    uint64_t certLength;                              // bytes used in certificate
    char subject[TQ_CERT_INFO_SUBJECT_LEN];           // NUL-terminated
    char containerName[TQ_CERT_INFO_CONTAINER_LEN];   // NUL-terminated
    void* hKey;  // the token kernel's handle of the certificate's key
} common_cert_info;

#ifdef __cplusplus
static_assert(sizeof(common_cert_info) == 4896, "certificate record size");
static_assert(offsetof(common_cert_info, certLength) == 4112, "certificate length");
static_assert(offsetof(common_cert_info, subject) == 4120, "subject");
static_assert(offsetof(common_cert_info, containerName) == 4632, "container name");
static_assert(offsetof(common_cert_info, hKey) == 4888, "key handle");
#endif

#endif
