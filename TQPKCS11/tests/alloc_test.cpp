// Every allocation of an object call fails in turn: each call answers
// CKR_HOST_MEMORY (or the attribute builder's CKR_DEVICE_MEMORY), leaves the
// lists, handles and the object as they were, and frees what it took. The
// units' malloc, calloc, realloc and free are wrapped (-Wl,--wrap) and
// operator new and delete replaced, counting the blocks that are live.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "P11Attrs.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjectMap.h"
#include "util/DlList.h"

using namespace p11test;

namespace
{
// Allocations left before one fails (negative: none fails), and the blocks
// live.
long g_left = -1;
long g_live = 0;

bool Take()
{
    if (g_left == 0)
        return false;
    if (g_left > 0)
        --g_left;
    return true;
}
}  // namespace

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void __real_free(void*);

void* __wrap_malloc(size_t n)
{
    void* p = Take() ? __real_malloc(n) : nullptr;
    g_live += p != nullptr;
    return p;
}

void* __wrap_calloc(size_t n, size_t m)
{
    void* p = Take() ? __real_calloc(n, m) : nullptr;
    g_live += p != nullptr;
    return p;
}

void* __wrap_realloc(void* old, size_t n)
{
    if (!Take())
        return nullptr;
    void* p = __real_realloc(old, n);
    g_live += old == nullptr && p != nullptr;
    return p;
}

void __wrap_free(void* p)
{
    g_live -= p != nullptr;
    __real_free(p);
}
}

void* operator new(size_t n)
{
    void* p = Take() ? __real_malloc(n == 0 ? 1 : n) : nullptr;
    if (p == nullptr)
        throw std::bad_alloc();
    ++g_live;
    return p;
}

void operator delete(void* p) noexcept
{
    g_live -= p != nullptr;
    __real_free(p);
}

void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}

namespace
{
struct State
{
    unsigned long sess, publ, priv;
    CK_OBJECT_HANDLE next;
    long live;
    bool operator==(const State& o) const
    {
        return sess == o.sess && publ == o.publ && priv == o.priv && next == o.next &&
               live == o.live;
    }
};

State Now()
{
    return {dlist_length(sess_obj_list), dlist_length(publ_token_obj_list),
            dlist_length(priv_token_obj_list), object_map_next_handle(), g_live};
}

// Runs call with the n-th allocation failing, for n from 0 until the call
// needs no more than n; every failure must be a memory answer that changed
// nothing. Answers the number of failures seen.
int EachFailure(const std::function<CK_RV()>& call, const std::function<void()>& undo)
{
    int failures = 0;
    for (long n = 0;; ++n)
    {
        State before = Now();
        g_left = n;
        CK_RV rv = call();
        bool exhausted = g_left == 0;
        g_left = -1;
        if (rv == CKR_OK)
        {
            undo();
            EXPECT_EQ(before.live, g_live) << "after undoing the call";
            if (!exhausted)
                return failures;
            continue;
        }
        ++failures;
        EXPECT_TRUE(rv == CKR_HOST_MEMORY || rv == CKR_DEVICE_MEMORY) << n << ": " << rv;
        State after = Now();
        EXPECT_TRUE(before == after) << "allocation " << n << " left the state changed: live "
                                     << before.live << " -> " << after.live;
        if (n > 10000)
            return failures;
    }
}

TEST(AllocationFailure, ListInsertionsLeaveTheListAsItWas)
{
    int a = 1, b = 2;
    dl_node* head = nullptr;
    ASSERT_TRUE(dlist_add_as_first(&head, &a));
    g_left = 0;
    EXPECT_FALSE(dlist_add_as_first(&head, &b));
    EXPECT_FALSE(dlist_add_as_last(&head, &b));
    g_left = -1;
    EXPECT_EQ(1u, dlist_length(head));
    EXPECT_EQ(&a, head->data);
    dlist_purge(&head);
}

TEST(AllocationFailure, ObjectCallsAnswerHostMemoryAndChangeNothing)
{
    obj_session s = {};
    s.session_info.state = CKS_RW_USER_FUNCTIONS;
    Attrs rsa{{CKA_CLASS, U(CKO_PRIVATE_KEY)},
              {CKA_KEY_TYPE, U(CKK_RSA)},
              {CKA_MODULUS, N(128)},
              {CKA_PUBLIC_EXPONENT, N(3)},
              {CKA_PRIVATE_EXPONENT, N(128)},
              {CKA_PRIME_1, N(64)},
              {CKA_PRIME_2, N(64)},
              {CKA_EXPONENT_1, N(64)},
              {CKA_EXPONENT_2, N(64)},
              {CKA_COEFFICIENT, N(64)},
              {CKA_EXTRACTABLE, B(0)},
              {CKA_TOKEN, B(1)},
              {CKA_PRIVATE, B(1)}};
    CK_OBJECT_HANDLE h = 0;
    // A token RSA key is refused here; a session one is made.
    rsa.add(CKA_TOKEN, B(0));
    // The arrays are made before any allocation is made to fail, and the
    // handle map has grown its buckets, which it keeps.
    CK_ATTRIBUTE* rsaArray = rsa.data();
    std::vector<CK_OBJECT_HANDLE> warm(64);
    for (CK_OBJECT_HANDLE& w : warm)
        ASSERT_EQ(CKR_OK, object_mgr_add(&s, rsaArray, rsa.count(), &w));
    for (CK_OBJECT_HANDLE w : warm)
        ASSERT_EQ(CKR_OK, object_mgr_destroy_object(&s, w));
    EXPECT_GT(EachFailure([&] { return object_mgr_add(&s, rsaArray, rsa.count(), &h); },
                          [&] { object_mgr_destroy_object(&s, h); }),
              20);

    CK_OBJECT_HANDLE src = 0;
    ASSERT_EQ(CKR_OK, object_mgr_add(&s, rsaArray, rsa.count(), &src));
    Attrs change{{CKA_LABEL, S("copy")}, {CKA_EXTRACTABLE, B(0)}};
    CK_ATTRIBUTE* changeArray = change.data();
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_GT(
        EachFailure([&] { return object_mgr_copy(&s, changeArray, change.count(), src, &copy); },
                    [&] { object_mgr_destroy_object(&s, copy); }),
        20);

    // A failed change leaves the object's attributes as they were.
    p11_object* obj = object_map_find(src);
    CK_ULONG size = object_get_size(obj);
    EXPECT_GT(EachFailure(
                  [&]
                  {
                      CK_RV rv =
                          object_mgr_set_attribute_values(&s, src, changeArray, change.count());
                      if (rv != CKR_OK)
                      {
                          EXPECT_EQ(size, object_get_size(obj));
                      }
                      return rv;
                  },
                  [] {}),
              2);

    // Searches over more objects than the first result list holds.
    for (int i = 0; i < 12; ++i)
    {
        Attrs d{{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("d" + std::to_string(i))}};
        CK_OBJECT_HANDLE x = 0;
        ASSERT_EQ(CKR_OK, object_mgr_add(&s, d.data(), d.count(), &x));
    }
    // Each object found gets its handle once; after the first full search no
    // handle is new, so searches of mapped objects fail only on the list.
    EXPECT_GT(EachFailure(
                  [&]
                  {
                      CK_RV rv = object_mgr_find_init(&s, nullptr, 0);
                      if (rv != CKR_OK)
                      {
                          EXPECT_FALSE(s.find_active);
                      }
                      return rv;
                  },
                  [&] { object_mgr_find_final(&s); }),
              1);

    object_mgr_purge_session_objects(&s, OBJ_KIND_ALL);
    EXPECT_EQ(0u, dlist_length(sess_obj_list));
}
}  // namespace
