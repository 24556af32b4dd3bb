/*
 * Holds the container objects of all devices in one list and rebuilds a device's part of it from
 * the key's container table. EnumContainer with start 0 reads the table, replaces the device's old
 * objects by refreshed or new ones and then searches; a later start goes on through the list as it
 * stands. The list owns its objects: RemoveAllContainer and EnumContainer destroy what they drop,
 * while RemoveContainer leaves the object to its caller. The first GetInstance also registers
 * forgetDevice, which drops the containers of a destroyed device.
 */
#include "container/ContainerMgr.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "CTQDevice.h"
#include "LoadTQUtil.h"
#include "core/KernelConfig.h"
#include "core/KernelSingleton.h"
#include "device/DeviceMgr.h"
#include "lock/CriticalSection.h"

namespace
{
// Kept outside the manager, so that a Release followed by a new GetInstance does not register
// forgetDevice a second time.
std::once_flag g_handlerOnce;

// Holds the list lock for one scope. With a null lock, or when EnterCriticalSection answers
// anything but 0, Held() is false and the destructor has nothing to leave.
class ListGuard
{
public:
    explicit ListGuard(CTQMutex* lock)
        : m_pLock(lock), m_bHeld(lock != nullptr && EnterCriticalSection(lock) == 0)
    {
    }
    ~ListGuard()
    {
        if (m_bHeld)
            LeaveCriticalSection(m_pLock);
    }
    bool Held() const { return m_bHeld; }

private:
    // Not copyable: a copy would leave the same lock a second time.
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;
    CTQMutex* m_pLock;
    bool m_bHeld;
};

void trace(const char* format, unsigned long long value)
{
    // The trace function is a pointer that may be null, so it is tested before the call. The value
    // travels as unsigned long long to fit the %llx in the formats.
    if (TQUtil_DebugTraceA)
        TQUtil_DebugTraceA(0x4000, __FILE__, __LINE__, format, value);
}

void traceMade(const Container* c)
{
    trace("pContainer->m_dwIndex=%llx", static_cast<unsigned long long>(c->m_lIndex));
    if (TQUtil_DebugTraceA)
        TQUtil_DebugTraceA(0x4000, __FILE__, __LINE__, "pContainer->m_szContainerName=%s",
                           c->m_szContainerName.c_str());
    trace("pContainer->m_dwStatus=%llx", static_cast<unsigned long long>(c->m_dwStatus));
    trace("pContainer->m_dwSignIndex=%llx", static_cast<unsigned long long>(c->m_dwSignIndex));
    trace("pContainer->m_dwExchgIndex=%llx", static_cast<unsigned long long>(c->m_dwExchgIndex));
    trace("pContainer->m_dwCACertIndex=%llx", static_cast<unsigned long long>(c->m_dwCACertIndex));
    trace("pContainer->m_dwContainerType=%llx\n",
          static_cast<unsigned long long>(c->m_dwContainerType));
}

// The type is tested as bits: mask 3 accepts types 1 and 2 but passes over 8, and mask 0 accepts
// nothing.
bool typeMatches(const Container* c, unsigned long typeMask)
{
    return (static_cast<uint64_t>(c->m_dwContainerType) & typeMask) != 0;
}
}  // namespace

// The containers of a device object that goes go with it (a closed device
// object keeps them until then).
static void forgetDevice(CTQDevice* device, bool destroyed)
{
    // Existing, not Instance: a device that goes after Release must not bring a new list into
    // being.
    ContainerMgr* mgr = KernelSingleton<ContainerMgr>::Existing();
    if (destroyed && mgr != nullptr)
        mgr->RemoveAllContainer(device);
}

ContainerMgr& ContainerMgr::GetInstance()
{
    std::call_once(g_handlerOnce, [] { CDeviceMgr::AddDeviceGoneHandler(forgetDevice); });
    return KernelSingleton<ContainerMgr>::Instance();
}

void ContainerMgr::Release()
{
    KernelSingleton<ContainerMgr>::Release();
}

ContainerMgr::ContainerMgr()
{
    InitializeCriticalSection(TQ_CONTAINER_LIST_LOCK_NAME, &m_pLock);
}

ContainerMgr::~ContainerMgr()
{
    // Must come before the lock is deleted, since RemoveAllContainer enters it.
    RemoveAllContainer(nullptr);
    DeleteCriticalSection(m_pLock);
}

CTQMutex* ContainerMgr::listLock()
{
    return m_pLock;
}

unsigned long ContainerMgr::AddContainer(Container* container)
{
    ListGuard lock(listLock());
    // A pointer listed twice would be deleted twice by RemoveAllContainer, so a second add changes
    // nothing and still answers 0, as does a null.
    if (container != nullptr && std::find(m_list.begin(), m_list.end(), container) == m_list.end())
        m_list.push_back(container);
    return 0;
}

unsigned long ContainerMgr::RemoveContainer(Container* container)
{
    ListGuard lock(listLock());
    auto it = std::find(m_list.begin(), m_list.end(), container);
    if (it != m_list.end())
    {
        // Keeps the remembered position on the same following object: with m_ulNext 3, taking out
        // position 1 makes it 2, while taking out position 3 leaves it at 3.
        if (static_cast<unsigned long>(it - m_list.begin()) < m_ulNext)
            --m_ulNext;
        m_list.erase(it);
    }
    return 0;
}

bool ContainerMgr::Holds(void* handle)
{
    ListGuard lock(listLock());
    // Compared by address only: a handle whose object went (with its device)
    // is not touched, not even cast.
    return handle != nullptr &&
           std::find_if(m_list.begin(), m_list.end(),
                        [handle](Container* c) { return c->AsHandle() == handle; }) != m_list.end();
}

// The name has to match exactly, case included; the first match in list order wins.
Container* ContainerMgr::QueryContainer(CTQDevice* device, const std::string& name)
{
    ListGuard lock(listLock());
    for (Container* c : m_list)
        if (c->m_pDevice == device && c->m_szContainerName == name)
            return c;
    return nullptr;
}

unsigned long ContainerMgr::UpdateContainer(const Container* from)
{
    ListGuard lock(listLock());
    for (Container* c : m_list)
    {
        // The source may itself be in the list and is passed over. The open count is not among the
        // fields copied, so the holders of the target keep their count.
        if (c == from || c->m_pDevice != from->m_pDevice ||
            c->m_szContainerName != from->m_szContainerName)
            continue;
        c->m_dwContainerType = from->m_dwContainerType;
        c->m_dwStatus = from->m_dwStatus;
        c->m_dwSignIndex = from->m_dwSignIndex;
        c->m_dwExchgIndex = from->m_dwExchgIndex;
        c->m_dwCACertIndex = from->m_dwCACertIndex;
        c->m_dwAttr = from->m_dwAttr;
        c->m_lIndex = from->m_lIndex;
    }
    return 0;
}

unsigned long ContainerMgr::RemoveAllContainer(CTQDevice* device)
{
    std::vector<Container*> gone;
    {
        ListGuard lock(listLock());
        // Partitioning keeps the removed pointers intact behind keep, where std::remove_if would
        // leave unspecified values, and the stable form preserves the order of the rest. For a
        // null device the test fails for each object, so the whole list goes.
        auto keep = std::stable_partition(m_list.begin(), m_list.end(),
                                          [device](Container* c)
                                          { return device != nullptr && c->m_pDevice != device; });
        gone.assign(keep, m_list.end());
        m_list.erase(keep, m_list.end());
        m_ulNext = 0;
    }
    // Destroyed after the scope above has ended, so no destructor runs under the list lock.
    for (Container* c : gone)
        delete c;
    return 0;
}

// Takes no lock itself: the caller must hold the list lock. Positions count the objects of all
// devices, so *next is a place in the list and not a record number of the key.
Container* ContainerMgr::nextFrom(CTQDevice* device, unsigned long start, unsigned long typeMask,
                                  unsigned long* next)
{
    for (unsigned long i = start; i < m_list.size(); ++i)
    {
        Container* c = m_list[i];
        // An object held open whose record went is no container of the key.
        if (c->m_pDevice == device && c->m_lIndex >= 0 && typeMatches(c, typeMask))
        {
            m_ulNext = *next = i + 1;
            return c;
        }
    }
    // Reached with no match, and also when start is already past the end; *next then stands at the
    // end of the list, so going on from there finds nothing either.
    m_ulNext = *next = static_cast<unsigned long>(m_list.size());
    return nullptr;
}

Container* ContainerMgr::EnumContainer(CTQDevice* device, unsigned long start,
                                       unsigned long typeMask, unsigned long* next)
{
    if (device == nullptr || next == nullptr)
        return nullptr;
    // A continued enumeration does not read the key; it searches the objects that the start 0 call
    // listed.
    if (start > 0)
    {
        ListGuard lock(listLock());
        if (!lock.Held())
            return nullptr;
        // Containers left from an earlier opening of the same key (another
        // device object with its name) go first.
        std::vector<Container*> gone;
        for (size_t i = 0; i < m_list.size();)
        {
            Container* c = m_list[i];
            if (c->m_pDevice != device && c->m_pDevice != nullptr &&
                strcmp(c->m_pDevice->m_szDevName, device->m_szDevName) == 0)
            {
                gone.push_back(c);
                m_list.erase(m_list.begin() + static_cast<long>(i));
                // An object removed before start moves the rest down by one: with start 3 and a
                // removal at position 1, the search must begin at 2 or it would skip a container.
                if (i < start && start > 0)
                    --start;
                continue;
            }
            ++i;
        }
        Container* found = nextFrom(device, start, typeMask, next);
        for (Container* c : gone)
            delete c;
        return found;
    }

    // Start 0: the table is read without the list lock (the card lock keeps
    // other callers of the key away).
    const unsigned long count = g_ulMaxContainerCount;
    // Room for the whole table in one read: 5 containers of 280 bytes make 1400 bytes.
    std::vector<unsigned char> table(count * TQ_CONTAINER_RECORD_SIZE);
    unsigned long len = static_cast<unsigned long>(table.size());
    // An answer of another length than asked counts as a failed read, so no record is parsed from
    // bytes the key did not give. With a count of 0 the key is not asked, and the table is simply
    // empty.
    bool read =
        count == 0 || (Container::GetContianerInKey(device, 0, count, table.data(), &len) == 0 &&
                       len == table.size());

    ListGuard lock(listLock());
    if (!lock.Held())
        return nullptr;
    // The device's objects leave the list; those a caller holds open come back
    // refreshed from their records, the others are destroyed.
    std::vector<Container*> held, gone, rebuilt;
    for (auto it = m_list.begin(); it != m_list.end();)
    {
        if ((*it)->m_pDevice != device)
        {
            ++it;
            continue;
        }
        ((*it)->m_ulOpenCount > 0 ? held : gone).push_back(*it);
        it = m_list.erase(it);
    }
    for (Container* c : gone)
        delete c;
    // After a failed read the objects held open return to the list unchanged, so that Holds still
    // knows them; the others are already destroyed. The result is null with *next at the end.
    if (!read)
    {
        m_list.insert(m_list.end(), held.begin(), held.end());
        m_ulNext = *next = static_cast<unsigned long>(m_list.size());
        return nullptr;
    }
    // Only objects of other devices are left in the list here, so the search can begin at the
    // first one appended below. With two of them left, the first used record lands at position 2.
    const unsigned long firstNew = static_cast<unsigned long>(m_list.size());
    for (unsigned long i = 0; i < count; ++i)
    {
        ContainerRecord r = ContainerRecord::Parse(table.data() + i * TQ_CONTAINER_RECORD_SIZE);
        if (TQUtil_DebugTraceA)
            TQUtil_DebugTraceA(0x4000, __FILE__, __LINE__, ", keyContainers[%x].dwStatus = %x", i,
                               r.status);
        if (r.Free())
            continue;
        // Records and held objects are paired by name, so a container that moved to another record
        // keeps its object and its handle.
        auto own = std::find_if(held.begin(), held.end(),
                                [&](Container* c) { return c->m_szContainerName == r.name; });
        Container* c = nullptr;
        if (own != held.end())
        {
            c = *own;
            // What remains in held after the loop is exactly the objects without a record. A
            // second record of the same name also cannot take the same object again.
            held.erase(own);
        }
        else
        {
            c = new Container();
            c->m_pDevice = device;
        }
        // The index is the record's place in the table, free records counted: with record 0 free,
        // the container in record 1 gets index 1 although it is listed first.
        c->Take(r, static_cast<int64_t>(i));
        traceMade(c);
        m_list.push_back(c);
    }
    // Held objects whose record is gone stay valid for their holders, outside
    // the enumeration.
    for (Container* c : held)
    {
        c->m_lIndex = TQ_CONTAINER_NONE;
        m_list.push_back(c);
    }
    return nextFrom(device, firstNew, typeMask, next);
}
