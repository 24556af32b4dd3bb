// Small helpers the TokenHelp operations of several folders share.
#ifndef TQ_TOKEN_HELP_SUPPORT_H
#define TQ_TOKEN_HELP_SUPPORT_H

#include <string>
#include <vector>

class CTQDevice;

namespace tokenhelp
{
std::string Lower(const char* text);
// The items of a ';'-separated list, empty ones included.
std::vector<std::string> SplitList(const char* list);
// The device's attribute record and its length (at most its room).
unsigned long DeviceAttr(const CTQDevice* device, const unsigned char** attr);
}  // namespace tokenhelp

#endif
