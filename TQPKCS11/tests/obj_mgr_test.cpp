// The object manager over sessions of several slots and states: handles,
// the access rules, searches (private, hidden and hardware-feature objects,
// other slots' token objects), and the purges of logout and session close.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "P11Attrs.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjectMap.h"

using namespace p11test;

namespace
{
// Taken before any test runs.
const CK_OBJECT_HANDLE kFirstHandle = object_map_next_handle();

typedef std::vector<CK_OBJECT_HANDLE> Handles;

// Vectors compare element by element in order, and Find returns its handles in ascending order, so
// a list of expected handles has to be sorted the same way first.
Handles Sorted(Handles h)
{
    std::sort(h.begin(), h.end());
    return h;
}

// Builds a bare session without opening one through the provider. The flags follow from the state:
// the read-only states are 0 and 1, so CKS_RW_PUBLIC_SESSION (2) and anything above it gets
// CKF_RW_SESSION.
obj_session Session(CK_SLOT_ID slot, CK_STATE state)
{
    obj_session s = {};
    s.session_info.slotID = slot;
    s.session_info.state = state;
    bool rw = state >= CKS_RW_PUBLIC_SESSION;
    s.session_info.flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    return s;
}

// The smallest object the tests need. With both flags left out it is a public session object;
// token and priv select the other three kinds.
Attrs Data(const std::string& label, bool token = false, bool priv = false)
{
    return {{CKA_CLASS, U(CKO_DATA)},
            {CKA_LABEL, S(label)},
            {CKA_TOKEN, B(token)},
            {CKA_PRIVATE, B(priv)}};
}

// Owns the sessions a test opens, while the objects live in lists shared by the whole process.
// TearDown therefore has to empty those lists, or the counts and search results of the next test
// would include leftovers.
class ObjMgr : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // All sessions are purged before any is deleted, because objects can hold a pointer to
        // their session. Ending the search first releases the result list of a test that stopped
        // halfway.
        for (obj_session* s : m_sessions)
        {
            object_mgr_find_final(s);
            object_mgr_purge_session_objects(s, OBJ_KIND_ALL);
        }
        object_mgr_purge_token_objects();
        // Session objects must all have gone with their sessions; anything still listed here was
        // missed by the purge.
        EXPECT_EQ(nullptr, sess_obj_list);
        for (obj_session* s : m_sessions)
            delete s;
    }

    // The vector holds pointers, so a session keeps its address when later calls make the vector
    // grow. The fixture deletes it; tests must not.
    obj_session* Open(CK_SLOT_ID slot, CK_STATE state)
    {
        m_sessions.push_back(new obj_session(Session(slot, state)));
        return m_sessions.back();
    }

    // The handle starts at 0, so a refused creation returns 0 as long as the manager leaves the
    // output untouched, which the access test checks.
    CK_OBJECT_HANDLE Add(obj_session* s, Attrs a, CK_RV expect = CKR_OK)
    {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(expect, object_mgr_add(s, a.data(), a.count(), &h));
        return h;
    }

    // Runs a whole search and leaves the session ready for another. The handles are copied out
    // before object_mgr_find_final, which drops the session's result list, and that call is made
    // after a refused start too.
    Handles Find(obj_session* s, Attrs a, CK_RV expect = CKR_OK)
    {
        Handles found;
        EXPECT_EQ(expect, object_mgr_find_init(s, a.data(), a.count()));
        if (expect == CKR_OK)
        {
            EXPECT_TRUE(s->find_active);
            found.assign(s->find_list, s->find_list + s->find_count);
        }
        object_mgr_find_final(s);
        std::sort(found.begin(), found.end());
        return found;
    }

    // Reads the label, but serves mostly as a probe: the return code tells whether the session can
    // reach the handle at all. The output string is written only on success and may be null.
    CK_RV Label(obj_session* s, CK_OBJECT_HANDLE h, std::string* label)
    {
        Read r(CKA_LABEL, 64);
        CK_RV rv = object_mgr_get_attribute_values(s, h, &r.attr, 1);
        if (rv == CKR_OK && label != nullptr)
            *label =
                std::string(r.buf.begin(), r.buf.begin() + static_cast<long>(r.attr.ulValueLen));
        return rv;
    }

    std::vector<obj_session*> m_sessions;
};

// Creates twenty objects and destroys every second one, to show that a freed handle is not handed
// out again.
TEST_F(ObjMgr, HandlesStartAtOneAndAreNeverGivenTwice)
{
    // The value was read during static initialisation, so it does not depend on which tests ran
    // before this one.
    EXPECT_EQ(1u, kFirstHandle);
    obj_session* s = Open(0, CKS_RW_USER_FUNCTIONS);
    Handles seen;
    for (int round = 0; round < 20; ++round)
    {
        CK_OBJECT_HANDLE h = Add(s, Data("h" + std::to_string(round)));
        ASSERT_NE(0u, h);
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), h));
        if (!seen.empty())
        {
            // Holds after a destruction too: if round 0 gets handle n and destroys it, round 1
            // still gets n + 1, not n.
            EXPECT_EQ(seen.back() + 1, h);
        }
        seen.push_back(h);
        if (round % 2 == 0)
        {
            EXPECT_EQ(CKR_OK, object_mgr_destroy_object(s, h));
        }
    }
    // A destroyed object's handle names nothing.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s, seen[0], nullptr));
    // Round 1 is odd, so its object was left alone and must have outlived the destruction of its
    // neighbours.
    EXPECT_EQ(CKR_OK, Label(s, seen[1], nullptr));
}

// One session state with the code expected when it creates, copies into, changes or destroys an
// object of each of the four kinds. Reading follows another rule and is not covered by these
// codes.
struct AccessCase
{
    CK_STATE state;
    CK_RV publicSession, privateSession, publicToken, privateToken;
};

// Where two refusals apply, the login one wins: a read-only public session gets
// CKR_USER_NOT_LOGGED_IN for a private token object, not CKR_SESSION_READ_ONLY. The officer state
// is treated like a read/write public one, since it may not write private objects.
const AccessCase kAccess[] = {
    {CKS_RO_PUBLIC_SESSION, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_SESSION_READ_ONLY,
     CKR_USER_NOT_LOGGED_IN},
    {CKS_RO_USER_FUNCTIONS, CKR_OK, CKR_OK, CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY},
    {CKS_RW_PUBLIC_SESSION, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN},
    {CKS_RW_USER_FUNCTIONS, CKR_OK, CKR_OK, CKR_OK, CKR_OK},
    {CKS_RW_SO_FUNCTIONS, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN},
};

// Tries every state in the table against every object kind. All sessions are on slot 0, so the
// rule that separates slots cannot be the cause of a refusal, and the objects to act on come from
// a user session that may create all four kinds.
TEST_F(ObjMgr, CreateCopyChangeAndDestroyFollowTheAccessRules)
{
    obj_session* user = Open(0, CKS_RW_USER_FUNCTIONS);
    for (const AccessCase& c : kAccess)
    {
        obj_session* s = Open(0, c.state);
        const struct
        {
            bool token, priv;
            CK_RV rv;
        } kinds[] = {{false, false, c.publicSession},
                     {false, true, c.privateSession},
                     {true, false, c.publicToken},
                     {true, true, c.privateToken}};
        for (const auto& k : kinds)
        {
            std::string what = "state " + std::to_string(c.state) +
                               (k.token ? " token" : " session") +
                               (k.priv ? " private" : " public");
            // Creation.
            CK_OBJECT_HANDLE h = Add(s, Data("a", k.token, k.priv), k.rv);
            // A handle must come back exactly when creation succeeded, so a refusal may not leave
            // one behind.
            EXPECT_EQ(k.rv == CKR_OK, h != 0) << what;
            // A copy into that kind.
            CK_OBJECT_HANDLE src = Add(user, Data("src"));
            // The source is a public session object, which every state may read, so the result
            // depends only on the kind the copy is to become.
            Attrs kind{{CKA_TOKEN, B(k.token)}, {CKA_PRIVATE, B(k.priv)}};
            CK_OBJECT_HANDLE copy = 0;
            EXPECT_EQ(k.rv, object_mgr_copy(s, kind.data(), kind.count(), src, &copy)) << what;
            // Change and destruction of one made by a user session.
            CK_OBJECT_HANDLE made = Add(user, Data("m", k.token, k.priv));
            Attrs label{{CKA_LABEL, S("changed")}};
            // The change comes before the destruction because a permitted destruction ends the
            // object. Where the change is refused, the object is still there to be refused again.
            EXPECT_EQ(k.rv, object_mgr_set_attribute_values(s, made, label.data(), label.count()))
                << what;
            EXPECT_EQ(k.rv, object_mgr_destroy_object(s, made)) << what;
            // Reading: a private object only in a user or officer session.
            bool publicState = c.state == CKS_RO_PUBLIC_SESSION || c.state == CKS_RW_PUBLIC_SESSION;
            // A new object is needed, as the previous one may be destroyed by now. Reading is
            // looser than writing: a read-only user session reads a token object that it may not
            // change.
            CK_OBJECT_HANDLE kept = Add(user, Data("k", k.token, k.priv));
            EXPECT_EQ(k.priv && publicState ? CKR_USER_NOT_LOGGED_IN : CKR_OK,
                      Label(s, kept, nullptr))
                << what;
        }
    }
}

// Separates two kinds of bad call: a handle that names nothing gives CKR_OBJECT_HANDLE_INVALID,
// while a missing pointer gives CKR_FUNCTION_FAILED. The second half follows one object through
// the lookups in both directions.
TEST_F(ObjMgr, UnknownHandlesAndNullArguments)
{
    obj_session* s = Open(0, CKS_RW_USER_FUNCTIONS);
    // Lies 100 beyond the next handle, so no object made in this test can carry it.
    const CK_OBJECT_HANDLE none = object_map_next_handle() + 100;
    Attrs label{{CKA_LABEL, S("x")}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s, none, nullptr));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              object_mgr_set_attribute_values(s, none, label.data(), label.count()));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_destroy_object(s, none));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_copy(s, label.data(), 1, none, &h));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_get_object_size(s, none, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_destroy_object(s, 0));
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_add(nullptr, label.data(), 1, &h));
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_add(s, nullptr, 1, &h));
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_add(s, label.data(), 1, nullptr));
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_destroy_object(nullptr, 1));
    CK_OBJECT_HANDLE d = Add(s, Data("d"));
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_get_object_size(s, d, nullptr));
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_get_attribute_values(s, d, nullptr, 1));
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_find_init(nullptr, nullptr, 0));
    p11_object* o = nullptr;
    // The map1 lookup goes from handle to object and the map2 lookup from object to handle; for a
    // live object the two must lead back to the same handle.
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_find_in_map1(d, nullptr));
    EXPECT_EQ(CKR_OK, object_mgr_find_in_map1(d, &o));
    CK_OBJECT_HANDLE back = 0;
    EXPECT_EQ(CKR_OK, object_mgr_find_in_map2_forPublicObj(o, &back));
    EXPECT_EQ(d, back);
    EXPECT_EQ(CKR_OK, object_mgr_get_object_size(s, d, &size));
    EXPECT_EQ(object_get_size(o), size);
    // Removes only the mapping, so the second call finds nothing to remove and returns false. The
    // object itself still exists, which is why its pointer can be passed to the reverse lookup
    // below, and that lookup must now fail.
    EXPECT_TRUE(object_mgr_invalidate_handle1(d));
    EXPECT_FALSE(object_mgr_invalidate_handle1(d));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_find_in_map2_forPublicObj(o, &back));
}

// The read-only session is the telling one: changing a public token object from it would otherwise
// give CKR_SESSION_READ_ONLY, so CKR_ATTRIBUTE_READ_ONLY shows that the object's own flag is
// looked at first.
TEST_F(ObjMgr, AnUnmodifiableObjectRefusesChangesBeforeTheSessionIsAsked)
{
    obj_session* user = Open(0, CKS_RW_USER_FUNCTIONS);
    obj_session* ro = Open(0, CKS_RO_PUBLIC_SESSION);
    CK_OBJECT_HANDLE h = Add(user, Data("fixed", true) + Attrs{{CKA_MODIFIABLE, B(0)}});
    Attrs label{{CKA_LABEL, S("x")}};
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, object_mgr_set_attribute_values(ro, h, label.data(), 1));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, object_mgr_set_attribute_values(user, h, label.data(), 1));
}

// Token certificates and token RSA keys go into the key's containers: with
// no key bound they are refused and nothing is listed; a token object that
// stands for something on the key is not destroyed while its key cannot be
// reached.
TEST_F(ObjMgr, TokenContainersNeedTheKey)
{
    obj_session* s = Open(0, CKS_RW_USER_FUNCTIONS);
    Attrs token{{CKA_TOKEN, B(1)}};
    Attrs cert{{CKA_CLASS, U(CKO_CERTIFICATE)},
               {CKA_CERTIFICATE_TYPE, U(CKC_X_509)},
               {CKA_SUBJECT, N(4)},
               {CKA_VALUE, N(40)}};
    Attrs rsa{{CKA_CLASS, U(CKO_PUBLIC_KEY)},
              {CKA_KEY_TYPE, U(CKK_RSA)},
              {CKA_MODULUS, N(128)},
              {CKA_PUBLIC_EXPONENT, N(3)}};
    Attrs aes{{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U(CKK_AES)}, {CKA_VALUE, N(16)}};
    Add(s, cert + token, CKR_FUNCTION_FAILED);
    Add(s, rsa + token, CKR_FUNCTION_FAILED);
    // Relies on the previous test's TearDown having emptied the token list; a refused creation may
    // not leave a half-made entry in it.
    EXPECT_EQ(0u, dlist_length(publ_token_obj_list));
    // The same templates without CKA_TOKEN make session objects, which need no container. An AES
    // token key is accepted as well, so the refusal is tied to the object's type and not to
    // CKA_TOKEN alone.
    EXPECT_NE(0u, Add(s, cert));
    EXPECT_NE(0u, Add(s, rsa));
    EXPECT_NE(0u, Add(s, aes + token));
    EXPECT_EQ(1u, dlist_length(publ_token_obj_list));
    CK_OBJECT_HANDLE src = Add(s, aes), copy = 0;
    // Copies the session key into a token object and passes 5 as the key ID, which has to end up
    // in the new object's key_index.
    ASSERT_EQ(CKR_OK, object_mgr_copy_withkeyID(s, token.data(), 1, 5, src, &copy));
    p11_object* o = object_map_find(copy);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(5u, o->key_index);
    // Set by hand, since no key is bound that could have brought such an object. It turns a plain
    // token object into one whose destruction has to reach the key.
    o->on_key = CK_TRUE;
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_mgr_destroy_object(s, copy));
    EXPECT_EQ(o, object_map_find(copy)) << "the object stays";
}

// One set of objects is searched from three sessions: a user and a public session on slot 0 and a
// user session on slot 1. What each search returns depends on the slot, the login state and
// whether the template names the special attributes.
TEST_F(ObjMgr, SearchesShowWhatTheSessionMaySee)
{
    obj_session* user0 = Open(0, CKS_RW_USER_FUNCTIONS);
    obj_session* pub0 = Open(0, CKS_RW_PUBLIC_SESSION);
    obj_session* user1 = Open(1, CKS_RW_USER_FUNCTIONS);
    CK_OBJECT_HANDLE sessPub = Add(user0, Data("sp")),
                     sessPriv = Add(user0, Data("sq", false, true)),
                     tokPub = Add(user0, Data("tp", true)),
                     tokPriv = Add(user0, Data("tq", true, true)),
                     otherSlot = Add(user1, Data("o", true)), otherSess = Add(user1, Data("os")),
                     clock = Add(user0, {{CKA_CLASS, U(CKO_HW_FEATURE)},
                                         {CKA_HW_FEATURE_TYPE, U(CKH_CLOCK)},
                                         {CKA_VALUE, N(16)}});
    // A hidden object, as the key's containers bring them.
    Attrs hiddenAttrs{{CKA_CLASS, U(CKO_DATA)},
                      {CKA_TOKEN, B(1)},
                      {CKA_PRIVATE, B(0)},
                      {CKA_HIDDEN, B(1)},
                      {CKA_LABEL, S("hid")}};
    p11_object* hidden = nullptr;
    ASSERT_EQ(CKR_OK,
              object_create_for_loadobj_fromkey(hiddenAttrs.data(), hiddenAttrs.count(), &hidden));
    ASSERT_EQ(CKR_OK, object_mgr_add_token_object(user0, hidden));
    // Adding a token object this way gives it no handle; it gets one only when a search comes
    // across it.
    EXPECT_FALSE(object_map_handle_of(hidden, nullptr));

    // Session objects belong to their slot's key as token objects do: slot
    // 1's are listed in slot 1's searches only.
    Handles pub = Find(pub0, {});
    // Both objects were made by user0, yet pub0 lists them: session objects are visible to every
    // session of the same slot, not just to their creator.
    EXPECT_EQ(Sorted({sessPub, tokPub}), pub);
    // The search gave the hidden object a handle without showing it.
    CK_OBJECT_HANDLE hiddenHandle = 0;
    EXPECT_TRUE(object_map_handle_of(hidden, &hiddenHandle));
    Handles all = Find(user0, {});
    // The login adds the two private objects, but the clock and the hidden object stay out because
    // the empty template does not ask for them.
    EXPECT_EQ(Sorted({sessPub, sessPriv, tokPub, tokPriv}), all);
    EXPECT_EQ(Sorted({otherSlot, otherSess}), Find(user1, {}));

    // Hardware features and hidden objects only when asked for.
    CK_ULONG hw = CKO_HW_FEATURE;
    Attrs hwShort;
    // Passes just the first four bytes of the CK_ULONG, which hold the whole class value on a
    // little-endian machine. The shortened value must still count as asking for hardware features.
    hwShort.add(CKA_CLASS,
                Value(reinterpret_cast<CK_BYTE*>(&hw), reinterpret_cast<CK_BYTE*>(&hw) + 4));
    EXPECT_EQ((Handles{clock}), Find(pub0, hwShort));
    EXPECT_EQ((Handles{clock}), Find(pub0, {{CKA_CLASS, U(CKO_HW_FEATURE)}}));
    EXPECT_EQ((Handles{hiddenHandle}), Find(pub0, {{CKA_HIDDEN, B(1)}}));
    // Finds nothing at all: the hidden object has the other value, and the ordinary objects were
    // created without CKA_HIDDEN, so they do not match a template that names it.
    EXPECT_EQ(Handles{}, Find(pub0, {{CKA_HIDDEN, B(0)}}));
    // Short class values match, 9-byte ones never.
    CK_ULONG data = CKO_DATA;
    Attrs dataShort;
    dataShort.add(CKA_CLASS,
                  Value(reinterpret_cast<CK_BYTE*>(&data), reinterpret_cast<CK_BYTE*>(&data) + 4));
    // The hidden object is CKO_DATA too, but asking for its class is not asking for hidden
    // objects, so the result equals that of the empty template.
    EXPECT_EQ(pub, Find(pub0, dataShort));
    Value nine = U(CKO_DATA);
    nine.push_back(0);
    EXPECT_EQ(Handles{}, Find(pub0, {{CKA_CLASS, nine}}));
    EXPECT_EQ((Handles{tokPriv}), Find(user0, {{CKA_LABEL, S("tq")}}));
    // A private object is silently left out for a public session; the search itself succeeds, so
    // the caller gets no hint that the object exists.
    EXPECT_EQ(Handles{}, Find(pub0, {{CKA_LABEL, S("tq")}}));

    // No search value is read beyond what the caller gave.
    Value small(16, 0);
    // Three lengths that must not be believed: 10 bytes at a null pointer, the largest unsigned
    // long, and one 15 below it. With 64 bits the last is 2^64 - 16, so adding 16 wraps round to 0
    // and would slip past a check made on the sum.
    CK_ATTRIBUTE bad[] = {{CKA_LABEL, nullptr, 10},
                          {CKA_LABEL, small.data(), ~0UL},
                          {CKA_VALUE, small.data(), ~0UL - 15}};
    for (CK_ATTRIBUTE& b : bad)
    {
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, object_mgr_find_init(pub0, &b, 1));
        // A refused start must leave no search active, or the next round would get
        // CKR_OPERATION_ACTIVE instead of the expected code.
        EXPECT_FALSE(pub0->find_active);
    }
    // One search at a time; the provider's own searches leave it inactive.
    ASSERT_EQ(CKR_OK, object_mgr_find_init(pub0, nullptr, 0));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, object_mgr_find_init(pub0, nullptr, 0));
    object_mgr_find_final(pub0);
    // Fills the same result fields as object_mgr_find_init, here with the two public objects, but
    // does not mark the session busy. Its results still have to be released with
    // object_mgr_find_final.
    ASSERT_EQ(CKR_OK, object_mgr_find_init1(pub0, nullptr, 0));
    EXPECT_FALSE(pub0->find_active);
    EXPECT_EQ(2u, pub0->find_count);
    object_mgr_find_final(pub0);
    // A null template with a count matches nothing.
    ASSERT_EQ(CKR_OK, object_mgr_find_init(pub0, nullptr, 3));
    EXPECT_EQ(0u, pub0->find_count);
    object_mgr_find_final(pub0);
}

// Makes more objects than the list first has room for and checks that no handle is lost on the
// way.
TEST_F(ObjMgr, TheResultListGrows)
{
    obj_session* s = Open(2, CKS_RW_PUBLIC_SESSION);
    Handles made;
    for (int i = 0; i < 26; ++i)
        made.push_back(Add(s, Data("grow")));
    ASSERT_EQ(CKR_OK, object_mgr_find_init(s, nullptr, 0));
    EXPECT_EQ(26u, s->find_count);
    // find_len is the room in the list and find_count the part in use: 26 results sit in a list of
    // 40, leaving 14 entries unused. Only the first find_count entries may be read.
    EXPECT_EQ(40u, s->find_len);
    EXPECT_EQ(0u, s->find_idx);
    Handles got(s->find_list, s->find_list + s->find_count);
    std::sort(got.begin(), got.end());
    // The expected list needs no sorting, because handles are given out in ascending order.
    EXPECT_EQ(made, got);
    object_mgr_find_final(s);
    EXPECT_EQ(nullptr, s->find_list);
    // A state outside the five sees nothing.
    obj_session* odd = Open(2, 7);
    EXPECT_EQ(Handles{}, Find(odd, {}));
}

// Takes slot 0 through logout, a new login and the closing of its last session, while slot 1 holds
// objects of the same kinds that must come through unchanged.
TEST_F(ObjMgr, LogoutAndCloseTouchOnlyTheirSlot)
{
    obj_session* s0 = Open(0, CKS_RW_USER_FUNCTIONS);
    obj_session* s1 = Open(1, CKS_RW_USER_FUNCTIONS);
    CK_OBJECT_HANDLE priv0 = Add(s0, Data("p0", false, true)), pub0 = Add(s0, Data("u0")),
                     tokPriv0 = Add(s0, Data("t0", true, true)),
                     tokPub0 = Add(s0, Data("v0", true)), priv1 = Add(s1, Data("p1", false, true)),
                     tokPriv1 = Add(s1, Data("t1", true, true));
    // The pointer is fetched now because the logout takes the handle away, and the object must
    // later be found again in the token list.
    p11_object* tokPriv0Obj = object_map_find(tokPriv0);
    ASSERT_NE(nullptr, tokPriv0Obj);

    // C_Logout on slot 0.
    object_mgr_logout_slot(0);
    // object_mgr_logout_slot is given only the slot number, so the test changes the session's
    // state itself.
    s0->session_info.state = CKS_RW_PUBLIC_SESSION;
    // The code tells the two cases apart: an object that still had its handle would answer
    // CKR_USER_NOT_LOGGED_IN to this public session, so an invalid handle means the mapping is
    // gone.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s0, priv0, nullptr));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s1, priv0, nullptr));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s1, tokPriv0, nullptr));
    EXPECT_EQ(CKR_OK, Label(s0, pub0, nullptr));
    EXPECT_EQ(CKR_OK, Label(s0, tokPub0, nullptr));
    std::string l;
    EXPECT_EQ(CKR_OK, Label(s1, priv1, &l));
    EXPECT_EQ("p1", l);
    EXPECT_EQ(CKR_OK, Label(s1, tokPriv1, &l));
    EXPECT_EQ("t1", l);
    // The private token object stays; the next login's search gives it a new
    // handle.
    EXPECT_NE(nullptr, dlist_find(priv_token_obj_list, tokPriv0Obj));
    s0->session_info.state = CKS_RW_USER_FUNCTIONS;
    Handles again = Find(s0, {{CKA_LABEL, S("t0")}});
    ASSERT_EQ(1u, again.size());
    // Handles are not reused, so the new one must be greater than the one lost at logout; an
    // application that kept the old value cannot reach the object with it.
    EXPECT_GT(again[0], tokPriv0);

    // Slot 0's last session closes.
    object_mgr_purge_session_objects(s0, OBJ_KIND_ALL);
    // Comes after the purge of the session's own objects and deals with what is left of the slot,
    // its token objects included.
    object_mgr_slot_closed(0);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s1, pub0, nullptr));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s1, tokPub0, nullptr));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s1, again[0], nullptr));
    EXPECT_EQ(CKR_OK, Label(s1, priv1, nullptr));
    EXPECT_EQ(CKR_OK, Label(s1, tokPriv1, nullptr));
    // The lists themselves are checked, not just the handles: slot 0's token objects are removed
    // altogether, and the single entry left is slot 1's private one.
    EXPECT_EQ(1u, dlist_length(priv_token_obj_list));
    EXPECT_EQ(0u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(Sorted({priv1, tokPriv1}), Find(s1, {{CKA_PRIVATE, B(1)}}));
}

// Checks that object_mgr_purge_map works by slot and by kind: the private pass must leave the
// slot's public handles and every handle of slot 2 alone, and the public pass then takes the rest.
TEST_F(ObjMgr, CloseAllSessionsDropsTheSlotsPrivateHandles)
{
    obj_session* a = Open(3, CKS_RW_USER_FUNCTIONS);
    obj_session* other = Open(2, CKS_RW_USER_FUNCTIONS);
    // A session of slot 3 opened later (C_CloseAllSessions closed the others).
    obj_session* later = Open(3, CKS_RW_USER_FUNCTIONS);
    CK_OBJECT_HANDLE tokPriv = Add(a, Data("tp", true, true)), tokPub = Add(a, Data("tu", true)),
                     elsewhere = Add(other, Data("e", true, true));
    object_mgr_purge_session_objects(a, OBJ_KIND_ALL);
    object_mgr_purge_map(3, OBJ_KIND_PRIVATE);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(later, tokPriv, nullptr));
    EXPECT_EQ(CKR_OK, Label(later, tokPub, nullptr));
    EXPECT_EQ(CKR_OK, Label(other, elsewhere, nullptr));
    object_mgr_purge_map(3, OBJ_KIND_PUBLIC);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(later, tokPub, nullptr));
}

// Two sessions share slot 0, so b can be used to see which of a's objects are left after each
// purge. A token object loaded through a must outlast it.
TEST_F(ObjMgr, ASessionsObjectsGoWithItAndItsTokenObjectsForgetIt)
{
    obj_session* a = Open(0, CKS_RW_USER_FUNCTIONS);
    obj_session* b = Open(0, CKS_RW_USER_FUNCTIONS);
    CK_OBJECT_HANDLE mineA = Add(a, Data("a")), privA = Add(a, Data("ap", false, true)),
                     mineB = Add(b, Data("b"));
    Attrs t{{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, B(1)}, {CKA_PRIVATE, B(0)}};
    p11_object* loaded = nullptr;
    ASSERT_EQ(CKR_OK, object_create_for_loadobj_fromkey(t.data(), t.count(), &loaded));
    ASSERT_EQ(CKR_OK, object_mgr_add_token_object(a, loaded));
    // The object remembers the session that brought it in, which is the link the final purge has
    // to cut.
    EXPECT_EQ(a, loaded->session);

    // With OBJ_KIND_PRIVATE only the session's private objects go; its public one has to stay
    // until the purge with OBJ_KIND_ALL.
    object_mgr_purge_session_objects(a, OBJ_KIND_PRIVATE);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(b, privA, nullptr));
    EXPECT_EQ(CKR_OK, Label(b, mineA, nullptr));
    object_mgr_purge_session_objects(a, OBJ_KIND_ALL);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(b, mineA, nullptr));
    EXPECT_EQ(CKR_OK, Label(b, mineB, nullptr));
    // The token object stays in its list after the session's purge. Without this reset it would
    // keep pointing at a session that is about to be deleted.
    EXPECT_EQ(nullptr, loaded->session);
}
}  // namespace

// Every object call of a session of one slot refuses the objects of another
// slot's key, token and session objects alike, and its searches list none of
// them; the slot's own session reaches them.
TEST_F(ObjMgr, AnotherSlotsObjectsAreRefusedInEveryCall)
{
    obj_session* s0 = Open(0, CKS_RW_USER_FUNCTIONS);
    obj_session* s1 = Open(1, CKS_RW_USER_FUNCTIONS);
    const CK_OBJECT_HANDLE own = Add(s0, Data("own"));
    // One public session object, one public token object and one private token object, so that
    // neither the lifetime nor the privacy of an object changes the answer.
    const Handles others = {Add(s1, Data("session1")), Add(s1, Data("token1", true)),
                            Add(s1, Data("private1", true, true))};
    Attrs label{{CKA_LABEL, S("changed")}};
    for (CK_OBJECT_HANDLE h : others)
    {
        SCOPED_TRACE(h);
        CK_ULONG size = 0;
        CK_OBJECT_HANDLE copy = 0;
        // The code is the one given for a handle that does not exist, so slot 0 cannot tell that
        // another slot has an object there. That holds for the private object as well.
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Label(s0, h, nullptr));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_get_object_size(s0, h, &size));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_copy(s0, label.data(), 1, h, &copy));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
                  object_mgr_set_attribute_values(s0, h, label.data(), label.count()));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_destroy_object(s0, h));
        // The third argument is the code to return on refusal, which lets a caller report a bad
        // key handle instead of a bad object handle.
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, object_mgr_check_key(s0, h, CKR_KEY_HANDLE_INVALID));
        // Also shows that the refused destruction and change above left the object in place.
        EXPECT_EQ(CKR_OK, Label(s1, h, nullptr)) << "its own slot's session reaches it";
    }
    EXPECT_EQ(Handles{own}, Find(s0, {}));
    EXPECT_EQ(Sorted(others), Find(s1, {}));
    EXPECT_EQ(CKR_OK, object_mgr_check_key(s0, own, CKR_KEY_HANDLE_INVALID));
    // CKR_OK here does not mean that the object exists, only that it is not known to belong to
    // another slot. A caller still has to look the handle up and deal with a failure.
    EXPECT_EQ(CKR_OK,
              object_mgr_check_key(s0, object_map_next_handle() + 5, CKR_KEY_HANDLE_INVALID))
        << "a handle without object is the manager's to answer";
}
