// A stand-in of the token kernel for the daemon's enumerations, put into the
// loader's pointers: every TQToken_EnumDevice takes the next step of a script
// (its result, the keys it lists and the slots it reports added and
// removed); the keys answer the calls on their handles, failing a given
// number of times where asked. Every call is written into a journal, and
// before each one the slot table is looked at: a record whose device name
// changed and an event posted to the test's own process record since the
// last call are journaled first ("record N name", "event N added|removed"),
// and the event taken, so that the journal shows the daemon's steps in the
// order they happened. The daemon's threads (a retry timer's, say) and the
// test's look at the table one at a time: an event seen by two lookers at
// once would be taken by one while the other waited for it for ever.
#ifndef TQ_DAEMON_SCRIPTED_KERNEL_H
#define TQ_DAEMON_SCRIPTED_KERNEL_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoadTQToken.h"
#include "SharedMemory.h"
#include "SlotManager.h"
#include "TQResultCodes.h"

namespace dtest
{
struct Key
{
    std::string name;
    long slot = 0;
    // Failures still to come, per call.
    int openFailures = 0;
    int nameFailures = 0;
    int infoFailures = 0;
    int labelFailures = 0;

    // The kernel's 160-byte record and the label bytes, made from the name.
    std::vector<unsigned char> Info() const
    {
        std::vector<unsigned char> v(160);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<unsigned char>(name.size() * 31 + name.back() + i * 7);
        return v;
    }
    std::vector<unsigned char> Label() const
    {
        std::vector<unsigned char> v;
        for (char c : "L-" + name)
        {
            v.push_back(static_cast<unsigned char>(c));
            v.push_back(0);
        }
        return v;
    }
};

struct Step
{
    unsigned long result = 0;
    std::vector<size_t> keys;  // indexes of Kernel::keys, in the order listed
    std::vector<long> added;
    std::vector<long> removed;
};

class Kernel
{
public:
    static Kernel& Get()
    {
        static Kernel k;
        return k;
    }

    std::vector<Key> keys;
    // Taken one per enumeration; the last one is repeated.
    std::deque<Step> steps;
    std::vector<std::string> journal;
    // Called before every call, after the slot table was looked at.
    std::function<void(const std::string& call)> onCall;
    int enumerations = 0;

    void Install()
    {
        TQToken_EnumDevice = enumDevice;
        TQToken_DestroyEnum = destroyEnum;
        TQToken_OpenDeviceByHandle = openByHandle;
        TQToken_CloseDevice = closeDevice;
        TQToken_GetDeviceChange = deviceChange;
        TQToken_GetDeviceAttr = deviceAttr;
        TQToken_GetTokenInfo = tokenInfo;
        TQToken_GetTokenLabel = tokenLabel;
        TQToken_ClearMemInfo = clearMemInfo;
    }
    void Reset()
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        keys.clear();
        steps.clear();
        journal.clear();
        onCall = nullptr;
        enumerations = 0;
        m_handles.clear();
        m_added.clear();
        m_removed.clear();
        memset(m_names, 0, sizeof m_names);
    }
    // The journal's entries that begin with one of the prefixes.
    std::vector<std::string> Entries(const std::vector<std::string>& prefixes) const
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        std::vector<std::string> out;
        for (const std::string& e : journal)
            for (const std::string& p : prefixes)
                if (e.rfind(p, 0) == 0)
                {
                    out.push_back(e);
                    break;
                }
        return out;
    }
    size_t Count(const std::string& prefix) const { return Entries({prefix}).size(); }
    // Looks at the table once more (after the daemon's last step).
    void Look() { look(); }
    // The table as it stands is the starting point of the journal.
    void Begin()
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        look();
        journal.clear();
    }
    // Handles used after DestroyEnum or after their close.
    int misuses = 0;

private:
    struct Handle
    {
        size_t key;
        bool open = false;
        bool gone = false;
    };

    static Kernel& k() { return Get(); }

    static Handle* handle(void* h)
    {
        for (const std::unique_ptr<Handle>& p : k().m_handles)
            if (p.get() == h)
            {
                if (p->gone)
                    ++k().misuses;
                return p->gone ? nullptr : p.get();
            }
        ++k().misuses;
        return nullptr;
    }

    // Under m_lock: the event word is read and the event taken in one step.
    void look()
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (g_pSharedMemory == nullptr)
            return;
        const TQ_SLOT_TABLE* t = static_cast<const TQ_SLOT_TABLE*>(g_pSharedMemory);
        for (int s = 0; s < TQ_SLOT_COUNT; ++s)
        {
            const char* n = t->slots[s].deviceName;
            std::string name(n, strnlen(n, sizeof t->slots[s].deviceName));
            if (name != m_names[s])
            {
                snprintf(m_names[s], sizeof m_names[s], "%s", name.c_str());
                journal.push_back("record " + std::to_string(s) + " " + name);
            }
        }
        if (g_MgrProcIndex < 0)
            return;
        if (__atomic_load_n(&t->processes[g_MgrProcIndex].slotmap, __ATOMIC_ACQUIRE) < 0)
            return;
        unsigned long kind = 0, slot = 0;
        if (SlotManagerGetSlotChanged(&kind, &slot) == 0)
            journal.push_back("event " + std::to_string(slot) +
                              (kind == TQ_SLOT_EVENT_ADDED ? " added" : " removed"));
    }
    void call(const std::string& what)
    {
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            look();
            journal.push_back(what);
        }
        if (onCall)
            onCall(what);
    }

    static unsigned long enumDevice(unsigned long* count, void** handles)
    {
        Kernel& s = k();
        s.call("EnumDevice");
        ++s.enumerations;
        Step step;
        if (!s.steps.empty())
        {
            step = s.steps.front();
            if (s.steps.size() > 1)
                s.steps.pop_front();
        }
        if (step.result != 0)
        {
            *count = 0;
            return step.result;
        }
        unsigned long n = 0;
        for (size_t key : step.keys)
        {
            if (n >= *count)
                break;
            s.m_handles.emplace_back(new Handle{key});
            handles[n++] = s.m_handles.back().get();
        }
        *count = n;
        s.m_added = step.added;
        s.m_removed = step.removed;
        return 0;
    }
    static unsigned long destroyEnum()
    {
        k().call("DestroyEnum");
        for (std::unique_ptr<Handle>& h : k().m_handles)
            if (!h->open)
                h->gone = true;
        return 0;
    }
    static unsigned long openByHandle(void* h)
    {
        Handle* p = handle(h);
        if (p == nullptr)
            return TQ_ERROR_INVALID_ARG;
        Key& key = k().keys[p->key];
        k().call("Open " + key.name);
        if (key.openFailures > 0)
        {
            --key.openFailures;
            return TQ_ERROR_EXCHANGE;
        }
        p->open = true;
        return 0;
    }
    static unsigned long closeDevice(void* h)
    {
        Handle* p = handle(h);
        if (p == nullptr)
            return TQ_ERROR_INVALID_ARG;
        k().call("Close " + k().keys[p->key].name);
        p->open = false;
        p->gone = true;
        return 0;
    }
    static unsigned long deviceChange(unsigned long kind, long* slots, unsigned long* count)
    {
        k().call("GetDeviceChange " + std::to_string(kind));
        const std::vector<long>& list = kind == 2 ? k().m_added : k().m_removed;
        unsigned long n = 0;
        for (long s : list)
            if (n < *count)
                slots[n++] = s;
        *count = n;
        return 0;
    }
    static unsigned long deviceAttr(void* h, unsigned long id, unsigned char* out,
                                    unsigned long* len)
    {
        Handle* p = handle(h);
        if (p == nullptr)
            return TQ_ERROR_INVALID_ARG;
        Key& key = k().keys[p->key];
        k().call("Attr " + std::to_string(id) + " " + key.name);
        if (id == 4)
        {
            int64_t slot = key.slot;
            memcpy(out, &slot, 8);
            *len = 8;
            return 0;
        }
        if (key.nameFailures > 0)
        {
            --key.nameFailures;
            out[0] = '\0';
            *len = 1;
            return 0;  // an empty name
        }
        memcpy(out, key.name.c_str(), key.name.size() + 1);
        *len = static_cast<unsigned long>(key.name.size() + 1);
        return 0;
    }
    static unsigned long tokenInfo(void* h, unsigned char* out, unsigned long* len)
    {
        Handle* p = handle(h);
        if (p == nullptr || !p->open)
            return TQ_ERROR_INVALID_HANDLE;
        Key& key = k().keys[p->key];
        k().call("TokenInfo " + key.name);
        if (key.infoFailures > 0)
        {
            --key.infoFailures;
            return 0x6581;
        }
        std::vector<unsigned char> v = key.Info();
        memcpy(out, v.data(), v.size());
        *len = static_cast<unsigned long>(v.size());
        return 0;
    }
    static unsigned long tokenLabel(void* h, char* out, unsigned long* len)
    {
        Handle* p = handle(h);
        if (p == nullptr || !p->open)
            return TQ_ERROR_INVALID_HANDLE;
        Key& key = k().keys[p->key];
        k().call("Label " + key.name);
        if (key.labelFailures > 0)
        {
            --key.labelFailures;
            return TQ_ERROR_EXCHANGE;
        }
        std::vector<unsigned char> v = key.Label();
        memcpy(out, v.data(), v.size());
        *len = static_cast<unsigned long>(v.size());
        return 0;
    }
    static unsigned long clearMemInfo(unsigned long slot, unsigned long flags)
    {
        k().call("ClearMemInfo " + std::to_string(slot) + " " + std::to_string(flags));
        return 0;
    }

    mutable std::recursive_mutex m_lock;
    std::vector<std::unique_ptr<Handle>> m_handles;
    std::vector<long> m_added, m_removed;
    char m_names[TQ_SLOT_COUNT][TQ_SLOT_DEVNAME_LEN + 1] = {};
};
}  // namespace dtest

#endif
