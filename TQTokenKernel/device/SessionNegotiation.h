// The session-key negotiation with a key: the key proves that it holds the
// private key of a device certificate issued under one of the trusted CA
// certificates, and brings a fresh 8-byte DES key from the key to the host.
//
// Its commands go straight to the device object: never wrapped, never traced,
// never recorded as the last command. The caller holds the card lock, so that
// no other process talks to the key between the certificate read and the
// answer.
#ifndef TQ_SESSION_NEGOTIATION_H
#define TQ_SESSION_NEGOTIATION_H

class CTQDevice;

#define TQ_DEVICE_CERT_MAX   2048
#define TQ_DEVICE_CERT_PIECE 255

// Negotiates: *keyLength 8 and the key on 0. 0x10000007 for a null argument;
// 0x10000005 for a length below 8, a random generator that fails, a missing
// DES key object or a certificate longer than 2048 bytes; 0x10000001 when the
// certificate read, check or parse, the RSA step, the exchange, the echo or
// the signature fails; 0x10000401 when the DES decryption fails.
unsigned long IN_GenSessionKeyType2(CTQDevice* device, unsigned char* key,
                                    unsigned long* keyLength);

// The device certificate (object 00 01): a null out asks for its length.
// 0, 0x10000001, 0x10000005 or 0x10000007.
unsigned long IN_ReadDevCertType2(CTQDevice* device, unsigned long reserved, unsigned char* out,
                                  unsigned long* length);

// True when the certificate verifies against the trusted CA certificates of
// the settings, chained in their order, and carries a 1024-bit RSA key.
bool IN_Verify509Cert(const unsigned char* certificate, unsigned long length);

#endif
