// 1,000 session data objects created, each found by its CKA_LABEL and read
// with a C_GetAttributeValue of its label and value, then destroyed: through
// the function list of libTQPKCS11 (its objects in this process, over a slot
// table of the benchmark's own; the token check's read of the key's token
// information answered at once) and through SoftHSM2's function list, on a
// token that this benchmark initialises in its own folder (SOFTHSM2_CONF).
// The same calls on both sides. Prints SoftHSM2's time / ours.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "P11InProcess.h"

namespace
{
const int kObjects = 1000;
const char kUserPin[] = "12345678";
const char kSoPin[] = "87654321";

std::string Label(int i)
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

std::vector<Item> Items()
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

bool Check(benchmark::State& st, CK_RV rv, const char* what)
{
    if (rv == CKR_OK)
        return true;
    std::string m = std::string(what) + " failed: " + std::to_string(rv);
    st.SkipWithError(m.c_str());
    return false;
}

// The rounds on an open read-write session of the user.
void Rounds(benchmark::State& st, CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    std::vector<Item> items = Items();
    unsigned char label[64], value[64];
    std::vector<CK_OBJECT_HANDLE> made(kObjects);
    for (auto _ : st)
    {
        for (int i = 0; i < kObjects; ++i)
        {
            Arrays a(items[i]);
            if (!Check(st, f->C_CreateObject(s, a.create, 4, &made[i]), "create"))
                return;
        }
        for (Item& it : items)
        {
            Arrays a(it);
            CK_OBJECT_HANDLE h = 0;
            CK_ULONG n = 0;
            if (!Check(st, f->C_FindObjectsInit(s, a.search, 1), "find") ||
                !Check(st, f->C_FindObjects(s, &h, 1, &n), "find") ||
                !Check(st, f->C_FindObjectsFinal(s), "find"))
                return;
            if (n != 1)
                return st.SkipWithError("find: not one object");
            CK_ATTRIBUTE read[2] = {{CKA_LABEL, label, sizeof label},
                                    {CKA_VALUE, value, sizeof value}};
            if (!Check(st, f->C_GetAttributeValue(s, h, read, 2), "read"))
                return;
            benchmark::DoNotOptimize(value);
        }
        for (CK_OBJECT_HANDLE h : made)
            if (!Check(st, f->C_DestroyObject(s, h), "destroy"))
                return;
    }
    st.SetItemsProcessed(st.iterations() * kObjects);
}

void Ours(benchmark::State& st)
{
    static p11test::InProcessModule module("bench");
    if (!module.Ready())
        return st.SkipWithError("no slot table");
    CK_SESSION_HANDLE s = 0;
    if (!Check(st, module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &s), "open") ||
        !Check(st, module.Login(s), "login"))
        return;
    Rounds(st, module.List(), s);
    module.List()->C_CloseSession(s);
}

// SoftHSM2 with a fresh token in this benchmark's folder.
struct SoftHsm
{
    void* lib = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    std::string error;

    SoftHsm()
    {
        std::string dir = SOFTHSM2_FOLDER, tokens = dir + "/tokens", conf = dir + "/softhsm2.conf";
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
        lib = dlopen(SOFTHSM2_MODULE, RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList get =
            lib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                           : nullptr;
        if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
        {
            error = "cannot load " SOFTHSM2_MODULE;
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
    ~SoftHsm()
    {
        if (f != nullptr)
            f->C_Finalize(nullptr);
    }
};

SoftHsm& Hsm()
{
    static SoftHsm h;
    return h;
}

void Peer(benchmark::State& st)
{
    SoftHsm& hsm = Hsm();
    if (!hsm.error.empty())
        return st.SkipWithError(hsm.error.c_str());
    CK_FUNCTION_LIST_PTR f = hsm.f;
    CK_SESSION_HANDLE s = 0;
    if (!Check(
            st,
            f->C_OpenSession(hsm.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            "open") ||
        !Check(st, f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin)), "login"))
        return;
    Rounds(st, f, s);
    f->C_Logout(s);
    f->C_CloseSession(s);
}

BENCHMARK(Ours)->Name("objects/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Peer)->Name("objects/softhsm2")->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunAndPrintRatios(
        argc, argv, {{"1000 objects: create, find, read", "objects/ours", "objects/softhsm2"}},
        "SoftHSM2 time / our time (above 1: ours is faster; the goal is at least 0.33):");
}
