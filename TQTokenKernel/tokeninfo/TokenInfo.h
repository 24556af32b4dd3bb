// The token information, label, serial-number, card-OS, life-cycle,
// factory-record, object-info and card-file operations on a device object.
// The calls behind the TQToken_ exports (TokenInfoCalls) resolve the handle
// and hold the card lock; these run the card exchanges.
#ifndef TQ_TOKEN_INFO_H_OPS
#define TQ_TOKEN_INFO_H_OPS

class CTQDevice;

#define TQ_OBJECT_INFO_LEN   136
#define TQ_OBJECT_INFO_COUNT 31
#define TQ_COS_INFO_LEN      16
#define TQ_SERIAL_READ_LEN   64

namespace tokeninfo
{
// The 160-byte record of file 0001 with the label's trailing blanks cleared,
// the key's serial number and the flags of the user PIN's state.
unsigned long GetTokenInfo(CTQDevice* device, unsigned char* info, unsigned long* infoLen);
// The label bytes: the field of file 0001 (trailing blanks dropped), then,
// with [TQTokenInfo] SupportMaxLabelLen above 16, the extension of 000B.
unsigned long GetTokenLabel(CTQDevice* device, char* out, unsigned long* outLen);
unsigned long SetTokenLabel(CTQDevice* device, const char* label, unsigned long len);
// The serial-number text, NUL-terminated; the attribute record's last 6
// bytes in hexadecimal when the key does not give it.
unsigned long GetDeviceSerialNumber(CTQDevice* device, char* out, unsigned long* outLen);
unsigned long GetCOSInfo(CTQDevice* device, unsigned char* out, unsigned long* outLen);
unsigned long ChangeLifeCycle(CTQDevice* device, unsigned long state);
unsigned long GetBirthID(CTQDevice* device, unsigned char* out, unsigned long* outLen);
unsigned long GetPKCSObjectInfo(CTQDevice* device, unsigned long index, unsigned char* out,
                                unsigned long* outLen);
unsigned long SetPKCSObjectInfo(CTQDevice* device, unsigned long index, const unsigned char* data,
                                unsigned long len);
unsigned long ReadBinFile(CTQDevice* device, unsigned long fileId, unsigned long offset,
                          unsigned char* out, unsigned long* len);
unsigned long WriteBinFile(CTQDevice* device, unsigned long fileId, unsigned long offset,
                           const unsigned char* data, unsigned long len);
}  // namespace tokeninfo

#endif
