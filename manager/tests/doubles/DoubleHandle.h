// A device handle of the kernel double: the key's name and the slot it was
// opened with. The flow double reads it to tell which key a flow got.
#ifndef TQ_MANAGER_DOUBLE_HANDLE_H
#define TQ_MANAGER_DOUBLE_HANDLE_H

#include <string>

namespace tqmscript
{
struct DeviceHandle
{
    std::string name;
    unsigned long slot;
};

struct ContainerHandle
{
    std::string key;
    size_t index;
};
}  // namespace tqmscript

#endif
