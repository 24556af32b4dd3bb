// The keys the operations that change a key act on.
#ifndef KFB_BANK_CONNECT_H
#define KFB_BANK_CONNECT_H

namespace kfb
{
// The key of the serial number, opened: 0, 101 without it. Without a serial
// number only a bank key, and only when it is the one present: 101 for none,
// 105 for several (nothing is opened then).
int ConnectNamedOrSoleBankKey(const char* serial, void** hDevice);
}  // namespace kfb

#endif
