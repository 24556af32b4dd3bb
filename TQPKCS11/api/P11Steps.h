// The update steps that the combined update calls run twice under one hold of
// the process mutex: each on a frame of its own (its tests and ending rule),
// never through the locking entry point.
#ifndef TQ_P11_STEPS_H
#define TQ_P11_STEPS_H

#include "P11Frame.h"

CK_RV p11_encrypt_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                         CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                         CK_ULONG_PTR pulEncryptedPartLen);
CK_RV p11_decrypt_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                         CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
CK_RV p11_digest_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                        CK_ULONG ulPartLen);
CK_RV p11_sign_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                      CK_ULONG ulPartLen);
CK_RV p11_verify_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                        CK_ULONG ulPartLen);

#endif
