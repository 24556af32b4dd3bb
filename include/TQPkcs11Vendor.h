// The provider's vendor values of PKCS#11 types: the SM2 key type and its
// attributes, the SSF33 key type, the hidden-object attribute and the
// mechanisms of both.
#ifndef TQ_PKCS11_VENDOR_H
#define TQ_PKCS11_VENDOR_H

#define CKK_SM2   0x00010001UL
#define CKK_SSF33 0x80000001UL

#define CKA_SM2_CURVE 0x00010001UL
#define CKA_SM2_X     0x00010002UL
#define CKA_SM2_Y     0x00010003UL
#define CKA_SM2_D     0x00010004UL
#define CKA_SM2_BITS  0x00010005UL
#define CKA_HIDDEN    0x81000000UL

#define CKM_SM2              0x00010001UL
#define CKM_SM2_SIGN         0x00010002UL
#define CKM_SM2_SIGN_ALT     0x00010004UL
#define CKM_SM3              0x00010005UL
#define CKM_SM2_KEY_PAIR_GEN 0x00010009UL
#define CKM_SSF33_KEY_GEN    0x80000001UL
#define CKM_SSF33_ECB        0x80000002UL
#define CKM_SSF33_CBC        0x80000003UL
#define CKM_SSF33_CBC_PAD    0x80000004UL

#endif
