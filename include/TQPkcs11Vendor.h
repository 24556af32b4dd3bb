// The provider's vendor values of PKCS#11 types: the SM2 key type and its
// attributes, the SSF33 key type and the hidden-object attribute.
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

#endif
