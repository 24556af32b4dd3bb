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
#include "ObjectRounds.h"
#include "P11InProcess.h"

namespace
{
using namespace p11rounds;

using benchsupport::Check;

// The rounds on an open read-write session of the user.
void Rounds(benchmark::State& st, CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    std::vector<Item> items = Items();
    for (auto _ : st)
    {
        const std::string failed = Round(f, s, items);
        if (!failed.empty())
            return st.SkipWithError(failed.c_str());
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
SoftHsmToken& Hsm()
{
    static SoftHsmToken h(SOFTHSM2_FOLDER, SOFTHSM2_MODULE);
    return h;
}

void Peer(benchmark::State& st)
{
    SoftHsmToken& hsm = Hsm();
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
