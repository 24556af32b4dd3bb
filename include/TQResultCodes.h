// Result codes shared by every deliverable: 0 is success, the system's own
// codes are in the 0x1000xxxx family; PC/SC codes (0x801000xx) pass through.
#ifndef TQ_RESULT_CODES_H
#define TQ_RESULT_CODES_H

#define TQ_OK 0x00000000UL

#define TQ_ERROR_FAILED           0x10000001UL  // failed or cancelled
#define TQ_ERROR_GENERAL          0x10000002UL  // general failure or exception
#define TQ_ERROR_MEMORY           0x10000003UL  // memory or shared memory
#define TQ_ERROR_INVALID_HANDLE   0x10000004UL  // invalid handle or no device
#define TQ_ERROR_BUFFER_TOO_SMALL 0x10000005UL  // needed length returned
#define TQ_ERROR_LIBRARY_MISSING  0x10000006UL  // a library of the system cannot be bound
#define TQ_ERROR_INVALID_ARG      0x10000007UL  // invalid argument or not initialised
#define TQ_ERROR_NOT_SUPPORTED    0x10000008UL
#define TQ_ERROR_LOCK_ORDER       0x10000009UL  // a lock taken against the lock order
#define TQ_ERROR_NO_MAKER_VALUES  0x1000000AUL  // [KeyMaker] values needed are not configured

// All bits set: the answer of a few card steps, host digests and ciphers that
// failed, and of a provider name that is not configured.
#define TQ_ERROR_ALL_ONES ((unsigned long)-1)

// Token kernel: the exchange with the key failed (no answer, an answer that
// does not open, or a key that stays busy past its bound).
#define TQ_ERROR_EXCHANGE 0x00001001UL

// Device library: the reader stayed held by another connection (a PC/SC
// transaction of any client of the daemon) past the call's deadline; the
// PC/SC code SCARD_E_SHARING_VIOLATION. The kernel answers it as it answers a
// card lock not got in time: TQ_ERROR_INVALID_ARG.
#define TQ_DEVICE_READER_HELD 0x8010000BUL

// Slot table: the slot holds no key where a present one is needed.
#define TQ_ERROR_SLOT_NOT_PRESENT 0x00001004UL

// Token kernel: PIN cache, devices, PINs and card states.
#define TQ_ERROR_PIN_NOT_CACHED       0x10000200UL
#define TQ_ERROR_DEVICE_NOT_FOUND     0x10000300UL
#define TQ_ERROR_DEVICE_OPEN          0x10000302UL
#define TQ_ERROR_CHALLENGE            0x10000400UL
#define TQ_ERROR_HOST_CIPHER          0x10000401UL
#define TQ_ERROR_SELECT_FILE          0x10000402UL
#define TQ_ERROR_GEN_KEYPAIR          0x10000403UL
#define TQ_ERROR_IMPORT_KEYPAIR       0x10000405UL
#define TQ_ERROR_READ_PUBKEY          0x10000406UL
#define TQ_ERROR_PRIVATE_KEY_OP       0x10000407UL
#define TQ_ERROR_READ_CONTAINER_TABLE 0x10000408UL
#define TQ_ERROR_PIN_INCORRECT        0x10000409UL
#define TQ_ERROR_PIN_CHANGE_INCORRECT 0x10000410UL
#define TQ_ERROR_PIN_UNBLOCK          0x10000411UL
#define TQ_ERROR_PIN_LOCKED           0x10000412UL
#define TQ_ERROR_PIN_NEVER_CHANGED    0x10000413UL
#define TQ_ERROR_NO_KEY_INDEX         0x10000414UL
#define TQ_ERROR_SECURITY_STATUS      0x10000415UL
#define TQ_ERROR_FILE_NOT_FOUND       0x10000416UL
#define TQ_ERROR_FILE_CREATE          0x10000417UL
#define TQ_ERROR_FILE_ERASE           0x10000418UL
#define TQ_ERROR_PIN_INCORRECT_TRANS  0x10000419UL
#define TQ_ERROR_FILE_WRITE           0x10000420UL

// Button and transaction states.
#define TQ_ERROR_KEY_BUSY             0x10000500UL
#define TQ_ERROR_KEY_WAIT_USER        0x10000501UL
#define TQ_ERROR_USER_REFUSED         0x10000502UL
#define TQ_ERROR_TRANS_ABORTED        0x10000503UL
#define TQ_ERROR_TRANS_NEED_PIN       0x10000504UL
#define TQ_ERROR_TRANS_TIMEOUT        0x10000505UL
#define TQ_ERROR_CONDITIONS_OF_USE    0x10000506UL
#define TQ_ERROR_WAITING              0x10000507UL
#define TQ_ERROR_TRANS_OTHER          0x10000508UL
#define TQ_ERROR_WAIT_BUTTON          0x10000509UL
#define TQ_ERROR_PRESS_PENDING        0x1000050AUL
#define TQ_ERROR_CERT_VALIDITY_RECORD 0x10000510UL

// Containers.
#define TQ_ERROR_NO_CONTAINER           0x10000600UL
#define TQ_ERROR_CONTAINER_ATTR         0x10000601UL
#define TQ_ERROR_CONTAINER_FREE         0x10000602UL
#define TQ_ERROR_NO_CONTAINER_FOR_INDEX 0x10000603UL
#define TQ_ERROR_CONTAINER_EXISTS       0x10000604UL
#define TQ_ERROR_CONTAINER_TABLE_FULL   0x10000605UL

// Dialog library: a cancelled secure-keyboard initialisation.
#define TQ_ERROR_UI_SKB_CANCELLED 0x10006001UL

// Interaction results of the flows' PIN callbacks, which the PIN dialogs read.
#define TQ_ERROR_UI_PIN_INVALID        0x30001006UL
#define TQ_ERROR_UI_PIN_WEAK           0x30001008UL  // message shown by the callback
#define TQ_ERROR_UI_PIN_RETRY          0x30001011UL
#define TQ_ERROR_UI_PIN_LAST_RETRY     0x30001012UL
#define TQ_ERROR_UI_PIN_LOCKED         0x30001013UL
#define TQ_ERROR_UI_PIN_REPEAT_DIFFERS 0x30001014UL
#define TQ_ERROR_UI_PIN_IS_DEFAULT     0x30001016UL
#define TQ_ERROR_UI_LABEL_MISSING      0x30001017UL
#define TQ_ERROR_UI_LABEL_TOO_LONG     0x30001018UL
#define TQ_ERROR_UI_LABEL_ENDS_BLANK   0x30001019UL  // a label ending in a blank
#define TQ_ERROR_UI_MESSAGE_SHOWN      0x30001037UL  // message shown by the callback
#define TQ_ERROR_UI_VERIFY_FAILED      0x30002001UL
#define TQ_ERROR_UI_CHANGE_FAILED      0x30003001UL
#define TQ_ERROR_UI_PIN_MISMATCH       0x30003002UL  // message shown by the callback
#define TQ_ERROR_UI_SET_FAILED         0x30004001UL
#define TQ_ERROR_UI_PIN_LENGTH         TQ_ERROR_ALL_ONES  // length outside the limits

#endif
