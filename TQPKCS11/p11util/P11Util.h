// The module's small utilities: the process mutex, the mechanism test, the
// name tables of return codes and mechanisms (diagnostics) and the trimming
// of big numbers (an attribute value's trimming is util/Attribute.h's).
#ifndef TQ_P11_UTIL_H
#define TQ_P11_UTIL_H

#include <stddef.h>

#include "TQPkcs11.h"

// The process mutex is static and error-checking: a take from the thread
// that holds it answers EDEADLK instead of deadlocking.
int InitP11Mutex();
int DestroyP11Mutex();
int StartP11Mutex();
int StopP11Mutex();

CK_RV validate_mechanism(const CK_MECHANISM* pMechanism);
CK_BBOOL st_Initialized();

const char* p11_get_ckr(CK_RV rv);
const char* p11_get_ckm(CK_MECHANISM_TYPE mechanism);
// len x 2 upper-case hex digits and a NUL, malloc'd into *out (the caller
// frees it); null when out is null or memory runs out.
char* p11_ahex_dump(char** out, const CK_BYTE* data, CK_ULONG len);
CK_BYTE* p11_bigint_trim(CK_BYTE* data, CK_ULONG* len);

CK_RV QueryTweakValues();
CK_RV UpdateTweakValues();

#endif
