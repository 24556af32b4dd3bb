// What the object manager drops when sessions close, users log out and the
// library ends, slot by slot.
#include <initializer_list>

#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjectMap.h"

namespace
{
bool ofKind(const p11_object* obj, CK_ULONG kind)
{
    // A kind outside the three matches nothing, so a purge with an unknown kind drops no object.
    switch (kind)
    {
        case OBJ_KIND_ALL:
            return true;
        case OBJ_KIND_PRIVATE:
            return object_is_private(obj) == CK_TRUE;
        case OBJ_KIND_PUBLIC:
            return object_is_private(obj) == CK_FALSE;
        default:
            return false;
    }
}

// Frees every object of the list for which drop answers true, with its handle.
template <typename Pred>
void dropWhere(dl_node** list, Pred drop)
{
    for (dl_node* n = *list; n != nullptr;)
    {
        // Read before the drop, since n and its object may be gone once it is off the list.
        dl_node* next = n->next;
        p11_object* obj = static_cast<p11_object*>(n->data);
        if (drop(obj))
        {
            *list = dlist_remove_node(*list, n);
            // The handle goes while obj is still valid; freed first, the map would be left with an
            // entry for a dead object.
            object_map_remove_object(obj);
            object_free(obj);
        }
        n = next;
    }
}

// Carries both criteria through the untyped ctx pointer of object_map_remove_if to slotAndKind.
struct SlotKind
{
    CK_SLOT_ID slot;
    CK_ULONG kind;
};

bool slotAndKind(const p11_object* obj, const void* ctx)
{
    const SlotKind* sk = static_cast<const SlotKind*>(ctx);
    return object_mgr_slot_of(obj) == sk->slot && ofKind(obj, sk->kind);
}
}  // namespace

void object_mgr_purge_session_objects(obj_session* sess, CK_ULONG kind)
{
    if (sess == nullptr)
        return;
    dropWhere(&sess_obj_list,
              [&](const p11_object* obj) { return obj->session == sess && ofKind(obj, kind); });
    // A session that ends takes what it read of its key with it.
    if (kind == OBJ_KIND_ALL)
        p11_holdings_drop(sess);
    // Token objects outlive the session, so their pointers to it are cleared. A later session at
    // the same address would otherwise pass for the maker, and delete_token_object picks its PIN
    // rule by that comparison.
    if (kind == OBJ_KIND_ALL)
        for (dl_node* list : {publ_token_obj_list, priv_token_obj_list})
            for (dl_node* n = list; n != nullptr; n = n->next)
            {
                p11_object* o = static_cast<p11_object*>(n->data);
                if (o->session == sess)
                    o->session = nullptr;
                if (o->maker == sess)
                    o->maker = nullptr;
            }
}

void object_mgr_purge_map(CK_SLOT_ID slot, CK_ULONG kind)
{
    // Works on the map alone: token objects stay in their lists, and a later search that matches
    // one gives it a handle through object_map_add.
    SlotKind sk = {slot, kind};
    object_map_remove_if(slotAndKind, &sk);
}

void object_mgr_logout_slot(CK_SLOT_ID slot)
{
    // Private session objects of every session on the slot are freed, while private token objects
    // lose just their handles.
    dropWhere(&sess_obj_list, [&](const p11_object* obj)
              { return obj->slot_id == slot && object_is_private(obj); });
    object_mgr_purge_map(slot, OBJ_KIND_PRIVATE);
}

void object_mgr_slot_closed(CK_SLOT_ID slot)
{
    auto ofSlot = [&](const p11_object* obj) { return obj->slot_id == slot; };
    dropWhere(&publ_token_obj_list, ofSlot);
    dropWhere(&priv_token_obj_list, ofSlot);
    // The token objects took their handles with them above; this reaches private objects of the
    // slot still in the map, such as session objects.
    object_mgr_purge_map(slot, OBJ_KIND_PRIVATE);
}

void object_mgr_purge_token_objects()
{
    auto all = [](const p11_object*) { return true; };
    dropWhere(&publ_token_obj_list, all);
    dropWhere(&priv_token_obj_list, all);
}
