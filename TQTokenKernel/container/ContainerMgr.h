// The process's list of container objects (of every device), in the order
// they were listed, with the position after the last container enumeration
// returned. One instance per process; "GLOBAL_CONTAINER_LOCK" around every
// list access. The callers that reach the key hold the card lock, taken
// first; the list lock is never held across a card exchange.
#ifndef TQ_CONTAINER_MGR_H
#define TQ_CONTAINER_MGR_H

#include <string>
#include <vector>

#include "container/Container.h"

class CTQMutex;
template <typename T>
class KernelSingleton;

class ContainerMgr
{
public:
    static ContainerMgr& GetInstance();

    unsigned long AddContainer(Container* container);
    // Takes it off the list (it is not destroyed). 0.
    unsigned long RemoveContainer(Container* container);
    // True when the list holds the object: the only handles the calls accept.
    bool Holds(void* handle);
    // The listed container of that device and name, or null.
    Container* QueryContainer(CTQDevice* device, const std::string& name);
    // Copies type, status, key-pair numbers, CA certificate index, attribute
    // word and record index to the listed object of the same device and name.
    unsigned long UpdateContainer(const Container* container);
    // Takes every container of the device (null: of all devices) off the
    // list and destroys it. 0.
    unsigned long RemoveAllContainer(CTQDevice* device);

    // The next container of the device whose type has a bit of typeMask, from
    // list position start; start 0 re-reads the device's table first (the
    // objects callers hold open are refreshed in place, the others made
    // anew). *next: the position after the result. Null when there is none.
    Container* EnumContainer(CTQDevice* device, unsigned long start, unsigned long typeMask,
                             unsigned long* next);

    // The list, its objects and its lock go (the last unbinding of the kernel
    // in the process); the next use makes them anew.
    static void Release();

private:
    friend class KernelSingleton<ContainerMgr>;
    ContainerMgr();
    ~ContainerMgr();
    ContainerMgr(const ContainerMgr&) = delete;
    ContainerMgr& operator=(const ContainerMgr&) = delete;

    CTQMutex* listLock();
    Container* nextFrom(CTQDevice* device, unsigned long start, unsigned long typeMask,
                        unsigned long* next);

    CTQMutex* m_pLock = nullptr;
    std::vector<Container*> m_list;
    unsigned long m_ulNext = 0;
};

#endif
