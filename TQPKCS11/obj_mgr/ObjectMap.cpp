/*
 * Gives objects their handles and finds either from the other through one process-wide Map. Its
 * two tables mirror each other: an entry goes into both or neither, and a removal takes it from
 * both. The objects are only pointed at, so an entry has to go before its object is freed. Handles
 * of departed objects are remembered apart, and noting one looks it up through its object, so
 * object_map_note_left has to run before the entry is removed.
 */
#include "obj_mgr/ObjectMap.h"

#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "TQLasting.h"

namespace
{
struct Map
{
    std::unordered_map<CK_OBJECT_HANDLE, p11_object*> objects;
    std::unordered_map<const p11_object*, CK_OBJECT_HANDLE> handles;
    CK_OBJECT_HANDLE next = 1;
    // The set answers lookups; the queue holds the same handles oldest first, to choose which one
    // to forget.
    std::unordered_set<CK_OBJECT_HANDLE> left;
    std::deque<CK_OBJECT_HANDLE> leftOrder;
};

const size_t kLeftKept = 4096;

// Kept for the life of the process, so that the counter outlives every
// finalisation, and never destroyed (a host may finalise from its exit
// handler). Its construction allocates nothing.
Map& map()
{
    static TQLasting<Map> m;
    return *m;
}
}  // namespace

CK_RV object_map_add(p11_object* obj, CK_OBJECT_HANDLE* handle)
{
    if (obj == nullptr || handle == nullptr)
        return CKR_FUNCTION_FAILED;
    Map& m = map();
    auto known = m.handles.find(obj);
    // Adding a listed object again gives its present handle and leaves the counter alone.
    if (known != m.handles.end())
    {
        *handle = known->second;
        return CKR_OK;
    }
    try
    {
        CK_OBJECT_HANDLE h = m.next;
        m.objects.emplace(h, obj);
        try
        {
            m.handles.emplace(obj, h);
        }
        catch (...)
        {
            // Without this undo the handle would find an object that has no way back to its
            // handle.
            m.objects.erase(h);
            throw;
        }
        // Moves only once both entries stand: if handle 5 cannot be entered, the next add tries 5
        // again.
        ++m.next;
        *handle = h;
        return CKR_OK;
    }
    catch (const std::bad_alloc&)
    {
        return CKR_HOST_MEMORY;
    }
}

p11_object* object_map_find(CK_OBJECT_HANDLE handle)
{
    auto it = map().objects.find(handle);
    return it == map().objects.end() ? nullptr : it->second;
}

bool object_map_handle_of(const p11_object* obj, CK_OBJECT_HANDLE* handle)
{
    auto it = map().handles.find(obj);
    if (it == map().handles.end())
        return false;
    if (handle != nullptr)
        *handle = it->second;
    return true;
}

bool object_map_remove_handle(CK_OBJECT_HANDLE handle)
{
    Map& m = map();
    auto it = m.objects.find(handle);
    if (it == m.objects.end())
        return false;
    // Goes first, because erasing from objects makes the iterator read here invalid.
    m.handles.erase(it->second);
    m.objects.erase(it);
    return true;
}

bool object_map_remove_object(const p11_object* obj)
{
    Map& m = map();
    auto it = m.handles.find(obj);
    if (it == m.handles.end())
        return false;
    m.objects.erase(it->second);
    m.handles.erase(it);
    return true;
}

void object_map_remove_if(bool (*pred)(const p11_object*, const void*), const void* ctx)
{
    Map& m = map();
    for (auto it = m.objects.begin(); it != m.objects.end();)
    {
        if (pred(it->second, ctx))
        {
            m.handles.erase(it->second);
            it = m.objects.erase(it);
        }
        else
            ++it;
    }
}

void object_map_note_left(const p11_object* obj)
{
    Map& m = map();
    auto it = m.handles.find(obj);
    if (it == m.handles.end())
        return;
    try
    {
        // A handle already noted is not queued twice, which would make an early eviction forget it
        // too soon.
        if (!m.left.insert(it->second).second)
            return;
        m.leftOrder.push_back(it->second);
        if (m.leftOrder.size() > kLeftKept)
        {
            m.left.erase(m.leftOrder.front());
            m.leftOrder.pop_front();
        }
    }
    catch (const std::bad_alloc&)
    {
        // Not kept: its operations answer as for a handle never given.
    }
}

bool object_map_left(CK_OBJECT_HANDLE handle)
{
    return map().left.count(handle) != 0;
}

CK_OBJECT_HANDLE object_map_next_handle()
{
    return map().next;
}

void object_map_release()
{
    Map& m = map();
    if (!m.objects.empty())
        return;
    // Swapping with an empty temporary also frees the bucket memory, which clear() may keep.
    std::unordered_map<CK_OBJECT_HANDLE, p11_object*>().swap(m.objects);
    std::unordered_map<const p11_object*, CK_OBJECT_HANDLE>().swap(m.handles);
    std::unordered_set<CK_OBJECT_HANDLE>().swap(m.left);
    std::deque<CK_OBJECT_HANDLE>().swap(m.leftOrder);
}
