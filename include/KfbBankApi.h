// The three names the native-messaging host binds in the bank interface
// library, as pointer types.
#ifndef KFB_BANK_API_H
#define KFB_BANK_API_H

#ifdef __cplusplus
extern "C" {
#endif

// request: NUL-terminated JSON text; out: outSize bytes, receives the
// NUL-terminated data text. Answers a bank result code (KfbResultCodes.h).
typedef int (*PFN_CallFunction)(const char* request, char* out, unsigned int outSize);
typedef int (*PFN_InitTQCtrl)(void);
typedef int (*PFN_FreeTQCtrl)(void);

#ifdef __cplusplus
}
#endif

// The request buffer and reply area of the host, and so the most a request holds.
#define KFB_MESSAGE_AREA 65536

#endif
