// The bank interface's result codes: the decimal codes a reply's "error"
// member carries, each named once.
#ifndef KFB_RESULT_CODES_H
#define KFB_RESULT_CODES_H

#define KFB_OK                     0
#define KFB_ERR_NOT_LOADED         101   // libraries not bound, no key, key not present
#define KFB_ERR_PARAM              105   // invalid or empty argument; general failure
#define KFB_ERR_NO_PACKAGE         1000  // no transaction package to sign
#define KFB_ERR_PACKAGE_INCOMPLETE 1001  // no form item, or a form item was refused
#define KFB_ERR_TOO_LONG           1002  // item, file or package block above 1024 bytes
#define KFB_ERR_OUT_TOO_SMALL      1004  // the result does not fit the output area
#define KFB_ERR_FILE_OPEN          1005  // the file to add cannot be opened
#define KFB_ERR_NO_SUBJECT         1006  // no key holds a certificate of the subject
#define KFB_ERR_BASE64_ENCODE      1007  // Base64 encoding or PKCS#7 building failed
#define KFB_ERR_BASE64_DECODE      1008  // Base64 decoding failed
#define KFB_ERR_HASH_NAME          1009  // hash name, text code or request group not valid
#define KFB_ERR_NO_CERT            2001  // the key holds no certificate
#define KFB_ERR_CERT_NOT_FOUND     2005  // no certificate matches the DN
#define KFB_ERR_EMPTY_CERT         2008  // the decoded certificate is empty
#define KFB_ERR_DIGEST             2010  // the digest cannot be computed
#define KFB_ERR_SHORT_SIGNATURE    2012  // signature shorter than 64 bytes
#define KFB_ERR_PIN_WRONG          2013
#define KFB_ERR_REFUSED            2014  // refused on the key
#define KFB_ERR_NO_PUBLIC_KEY      8005  // the certificate carries no public key
#define KFB_ERR_INIT_TIMEOUT       (-201)
#define KFB_ERR_INIT_CANCELLED     (-202)
#define KFB_ERR_INIT_REFUSED       (-203)
// A request that cannot be used (no "Method", a method not in the table,
// "Param" missing, too few elements, an element of the wrong type), a yes/no
// method's negative answer, a version method that cannot bind the libraries;
// also the answer of the calls that are not built yet.
#define KFB_ERR_REQUEST 0x10000001

#endif
