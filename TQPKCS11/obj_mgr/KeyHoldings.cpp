/*
 * Keeps one process-wide list of the key pairs each session found held, where an entry may also
 * own an opened card key. Noting a pair adds an entry or renews its card key; taking moves the
 * card key out and leaves the entry known. Forgetting and dropping share one helper that closes
 * card keys before erasing, while abandoning erases without closing.
 */
#include "obj_mgr/KeyHoldings.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "TQLasting.h"

namespace
{
struct Holding
{
    const obj_session* owner;
    p11_identity id;
    p11_held_key key;  // a pair's card key, or nothing held
};

// Never destroyed (a host may finalise from its exit handler); emptied by
// the sessions' closing, its memory given back at C_Finalize.
std::vector<Holding>& holdings()
{
    static TQLasting<std::vector<Holding>> all;
    return *all;
}

// The pointer is good only until the list next grows or shrinks.
Holding* find(const obj_session* sess, const p11_identity& id)
{
    for (Holding& h : holdings())
        if (h.owner == sess && p11_identity_same_pair(h.id, id))
            return &h;
    return nullptr;
}

template <typename Pred>
void dropWhere(Pred&& pred)
{
    std::vector<Holding>& all = holdings();
    // Closing comes first, as remove_if overwrites dropped entries and their handles would be
    // lost. pred runs twice on an entry, so it must not depend on the key.
    for (Holding& h : all)
        if (pred(h))
            p11_held_key_close(&h.key);
    all.erase(std::remove_if(all.begin(), all.end(), pred), all.end());
}
}  // namespace

void p11_holdings_note(obj_session* sess, const p11_identity& id, p11_held_key* key)
{
    if (sess == nullptr || id.cls == CKO_CERTIFICATE)
        return;
    Holding* h = find(sess, id);
    if (h == nullptr)
    {
        holdings().push_back({sess, id, {}});
        h = &holdings().back();
    }
    // Without a card key the pair is still noted as known, and one noted earlier stays.
    if (key == nullptr || key->handle == nullptr)
        return;
    p11_held_key_close(&h->key);
    h->key = *key;
    h->key.key_index = id.key_index;
    memcpy(h->key.container_name, id.container, sizeof h->key.container_name);
    // Ownership has moved to the entry; clearing the caller's copy prevents a second close.
    memset(key, 0, sizeof *key);
}

bool p11_holdings_known(const obj_session* sess, const p11_object* obj)
{
    p11_identity id;
    return sess != nullptr && p11_identity_of(obj, &id) && find(sess, id) != nullptr;
}

bool p11_holdings_take(obj_session* sess, const p11_object* obj, p11_held_key* out)
{
    p11_identity id;
    Holding* h = sess != nullptr && p11_identity_of(obj, &id) ? find(sess, id) : nullptr;
    if (h == nullptr || h->key.handle == nullptr || out == nullptr)
        return false;
    *out = h->key;
    // The caller must close the card key now; the cleared entry no longer refers to it.
    memset(&h->key, 0, sizeof h->key);
    return true;
}

void p11_holdings_forget(const p11_identity& id)
{
    dropWhere([&](const Holding& h) { return p11_identity_same_pair(h.id, id); });
}

void p11_holdings_forget_object(const p11_object* obj)
{
    p11_identity id;
    if (!holdings().empty() && p11_identity_of(obj, &id))
        p11_holdings_forget(id);
}

void p11_holdings_forget_place(const p11_identity& id)
{
    // Compares the place alone, so whichever pair was noted there goes, in every session.
    dropWhere(
        [&](const Holding& h)
        {
            return h.id.slot == id.slot && h.id.key_index == id.key_index &&
                   strncmp(h.id.container, id.container, sizeof h.id.container) == 0;
        });
}

void p11_holdings_drop(const obj_session* sess)
{
    dropWhere([&](const Holding& h) { return h.owner == sess; });
}

void p11_holdings_abandon()
{
    holdings().clear();
}

void p11_holdings_release()
{
    // Swapping with an empty vector frees the capacity that clear and erase keep.
    if (holdings().empty())
        std::vector<Holding>().swap(holdings());
}
