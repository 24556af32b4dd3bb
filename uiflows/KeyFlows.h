// The key's pairs, label and information: a key pair erased (with the key's
// button when it asks) or generated, the key renamed and its information
// shown through the dialog library's windows. The windows need the host's
// application object; none is made for them.
#ifndef TQ_UIFLOWS_KEY_FLOWS_H
#define TQ_UIFLOWS_KEY_FLOWS_H

// The callbacks the windows (and the calls below) run.
unsigned long CALLBACK_EraseKeyPairs(void* hDevice, unsigned long keyIndex);
unsigned long CALLBACK_GenKeyPair(void* hDevice, unsigned long algId, unsigned long bits,
                                  unsigned long keyUsage, short flag, void** phKey);
// set 0: the key's label (UTF-16LE) into label, *len bytes at most, a 0
// byte after it. set 1: *len bytes of label written as the key's label:
// 0x10000002 for fewer than 4 or more than 64 bytes, an odd length or a
// last character that is a blank.
unsigned long CALLBACK_ChangeDevName(void* hDevice, char* label, unsigned long* len, short set);
// Four 260-byte texts: the label (UTF-16LE, trailing blanks cleared), the
// serial number, the user PIN's tries left and the capacity.
unsigned long CALLBACK_GetDevInfo(void* hDevice, char* labelOut, char* serialOut, char* triesOut,
                                  char* capacityOut);

namespace tqflows
{
// 0x10000006 without a ready context; the windows' flows 0x10000001 off
// the host application's thread.
unsigned long eraseKeyPairs(void* hDevice, unsigned long keyIndex);
unsigned long genKeyPair(void* hDevice, unsigned long algId, unsigned long bits,
                         unsigned long keyUsage, unsigned long flag, void** phKey);
unsigned long changeDevNameFlow(void* hDevice, char* labelOut);
unsigned long showDevInfoFlow(void* hDevice);
}  // namespace tqflows

#endif
