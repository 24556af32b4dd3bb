// A PKCS#11 module for the tests that hands a host (pkcs11-tool) the staged
// module with session secret keys already made: every C_OpenSession that
// succeeds is followed by a C_CreateObject of each key listed in the file
// named by P11_SEED_KEYS, one "KEYTYPE ID VALUE" line (hex) each, as session
// objects that may encrypt and decrypt. P11_SEED_MODULE names the module.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TQPkcs11.h"

namespace
{
CK_FUNCTION_LIST g_list;
CK_C_OpenSession g_open = nullptr;

std::vector<CK_BYTE> Unhex(const std::string& hex)
{
    std::vector<CK_BYTE> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR ph)
{
    CK_RV rv = g_open(slot, flags, app, notify, ph);
    const char* file = getenv("P11_SEED_KEYS");
    FILE* f = rv == CKR_OK && file != nullptr ? fopen(file, "r") : nullptr;
    if (f == nullptr)
        return rv;
    char type[32], id[130], value[130];
    while (fscanf(f, "%31s %129s %129s", type, id, value) == 3)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE kt = std::stoul(type, nullptr, 16);
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::vector<CK_BYTE> i = Unhex(id), v = Unhex(value);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_TOKEN, &no, sizeof no},     {CKA_ENCRYPT, &yes, sizeof yes},
                            {CKA_DECRYPT, &yes, sizeof yes}, {CKA_ID, i.data(), i.size()},
                            {CKA_VALUE, v.data(), v.size()}};
        CK_OBJECT_HANDLE h = 0;
        if (g_list.C_CreateObject(*ph, t, sizeof t / sizeof t[0], &h) != CKR_OK)
            fprintf(stderr, "p11_key_seed: key %s not made\n", id);
    }
    fclose(f);
    return rv;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR ppList)
{
    const char* path = getenv("P11_SEED_MODULE");
    void* lib = path != nullptr ? dlopen(path, RTLD_NOW) : nullptr;
    CK_C_GetFunctionList get =
        lib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                       : nullptr;
    CK_FUNCTION_LIST_PTR real = nullptr;
    if (get == nullptr || get(&real) != CKR_OK || ppList == nullptr)
        return CKR_GENERAL_ERROR;
    g_list = *real;
    g_open = real->C_OpenSession;
    g_list.C_OpenSession = OpenSession;
    *ppList = &g_list;
    return CKR_OK;
}
