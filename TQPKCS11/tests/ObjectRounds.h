// What the object benchmark does, for the benchmark (in process) and for the
// chain test that measures the staged module over the real chain: one round
// of 1,000 session data objects created, each found by its CKA_LABEL and read
// with a C_GetAttributeValue of its label and value, then destroyed, through
// a module's function list; and SoftHSM2 with a token of its own as the peer.
#ifndef TQ_P11_OBJECT_ROUNDS_H
#define TQ_P11_OBJECT_ROUNDS_H

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TQPkcs11.h"

namespace p11rounds
{
const int kObjects = 1000;
const char kUserPin[] = "12345678";
const char kSoPin[] = "87654321";

inline std::string Label(int i)
{
    char b[32];
    snprintf(b, sizeof b, "object %04d", i);
    return b;
}

struct Item
{
    std::string label;
    std::vector<unsigned char> value;
};

inline std::vector<Item> Items()
{
    std::vector<Item> items(kObjects);
    for (int i = 0; i < kObjects; ++i)
    {
        items[i].label = Label(i);
        items[i].value.assign(64, static_cast<unsigned char>(i));
    }
    return items;
}

// The attributes of one object and of its search, for either side.
struct Arrays
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE create[4];
    CK_ATTRIBUTE search[1];
    Arrays(Item& it)
    {
        create[0] = {CKA_CLASS, &cls, sizeof cls};
        create[1] = {CKA_TOKEN, &no, sizeof no};
        create[2] = {CKA_LABEL, &it.label[0], it.label.size()};
        create[3] = {CKA_VALUE, it.value.data(), it.value.size()};
        search[0] = create[2];
    }
};

inline std::string Failed(const char* what, CK_RV rv)
{
    return std::string(what) + " failed: " + std::to_string(rv);
}

// One round on an open read-write session: "" or what failed.
inline std::string Round(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, std::vector<Item>& items)
{
    unsigned char label[64], value[64];
    std::vector<CK_OBJECT_HANDLE> made(items.size());
    CK_RV rv = CKR_OK;
    for (size_t i = 0; i < items.size(); ++i)
    {
        Arrays a(items[i]);
        if ((rv = f->C_CreateObject(s, a.create, 4, &made[i])) != CKR_OK)
            return Failed("create", rv);
    }
    for (Item& it : items)
    {
        Arrays a(it);
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        if ((rv = f->C_FindObjectsInit(s, a.search, 1)) != CKR_OK ||
            (rv = f->C_FindObjects(s, &h, 1, &n)) != CKR_OK ||
            (rv = f->C_FindObjectsFinal(s)) != CKR_OK)
            return Failed("find", rv);
        if (n != 1)
            return "find: not one object";
        CK_ATTRIBUTE read[2] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value, sizeof value}};
        if ((rv = f->C_GetAttributeValue(s, h, read, 2)) != CKR_OK)
            return Failed("read", rv);
        if (read[1].ulValueLen != it.value.size() || memcmp(value, it.value.data(), 64) != 0)
            return "read: another value";
    }
    for (CK_OBJECT_HANDLE h : made)
        if ((rv = f->C_DestroyObject(s, h)) != CKR_OK)
            return Failed("destroy", rv);
    return "";
}

// SoftHSM2 with a fresh token in a folder of the caller's (its
// configuration and token store), the user's PIN set.
struct SoftHsmToken
{
    void* lib = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    std::string error;

    SoftHsmToken(const std::string& dir, const char* module)
    {
        std::string tokens = dir + "/tokens", conf = dir + "/softhsm2.conf";
        mkdir(dir.c_str(), 0700);
        std::string clean = "rm -rf '" + tokens + "'";
        if (system(clean.c_str()) != 0 || mkdir(tokens.c_str(), 0700) != 0)
        {
            error = "cannot make " + tokens;
            return;
        }
        FILE* c = fopen(conf.c_str(), "w");
        if (c == nullptr)
        {
            error = "cannot write " + conf;
            return;
        }
        fprintf(c, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n",
                tokens.c_str());
        fclose(c);
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList get =
            lib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                           : nullptr;
        if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
        {
            error = std::string("cannot load ") + module;
            f = nullptr;
            return;
        }
        CK_ULONG n = 1;
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof label);
        memcpy(label, "bench", 5);
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f->C_GetSlotList(CK_FALSE, &slot, &n);
        if (rv == CKR_OK)
            rv = f->C_InitToken(slot, (CK_UTF8CHAR_PTR)kSoPin, strlen(kSoPin), label);
        // The token moves to a slot of its own once initialised.
        n = 1;
        if (rv == CKR_OK)
            rv = f->C_GetSlotList(CK_TRUE, &slot, &n);
        if (rv == CKR_OK)
            rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        if (rv == CKR_OK)
            rv = f->C_Login(h, CKU_SO, (CK_UTF8CHAR_PTR)kSoPin, strlen(kSoPin));
        if (rv == CKR_OK)
            rv = f->C_InitPIN(h, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin));
        if (rv == CKR_OK)
            rv = f->C_CloseSession(h);
        if (rv != CKR_OK)
            error = "token set-up failed: " + std::to_string(rv);
    }
    ~SoftHsmToken()
    {
        if (f != nullptr)
            f->C_Finalize(nullptr);
    }
};
}  // namespace p11rounds

#endif
