// libFuzzer target of C_SetOperationState: the input after its first byte is
// the saved state, handed through the module's function list (in process,
// over a slot table of its own) to a session that runs an RSA signature,
// with the key the first byte chooses (RSA and SM2 private and public keys,
// a generic secret, a triple-DES and an AES key, none, an unknown handle; as
// the authentication or the encryption key). Built twice: fuzz_p11_op_state takes the bytes as they
// are (so the tag refuses nearly all), fuzz_p11_op_state_fields gives them
// this process's tag first, so that the field and key checks are reached.
// A refused state leaves the session's operation as it was; a restored one
// saves back to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OpState.h"
#include "P11Attrs.h"
#include "P11InProcess.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}

typedef std::vector<CK_BYTE> Bytes;

Bytes saved(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    Bytes st(512);
    CK_ULONG n = st.size();
    CK_RV rv = f->C_GetOperationState(s, st.data(), &n);
    check(rv == CKR_OK || rv == CKR_STATE_UNSAVEABLE);
    st.resize(rv == CKR_OK ? n : 0);
    return st;
}

struct Keys
{
    CK_SESSION_HANDLE holder = 0;
    CK_OBJECT_HANDLE list[7] = {0};
};

Keys& keys(p11test::InProcessModule& module)
{
    static Keys k;
    if (k.holder != 0)
        return k;
    using namespace p11test;
    check(module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &k.holder) == CKR_OK);
    check(module.Login(k.holder) == CKR_OK);
    auto klass = [](CK_ULONG cls, CK_ULONG type) {
        return Attrs{{CKA_CLASS, U(cls)}, {CKA_KEY_TYPE, U(type)}};
    };
    const Attrs sign = {{CKA_SIGN, B(CK_TRUE)}}, verify = {{CKA_VERIFY, B(CK_TRUE)}},
                e = {{CKA_PUBLIC_EXPONENT, Value{1, 0, 1}}},
                sm2 = {{CKA_SM2_CURVE, S("sm2p256v1")},
                       {CKA_SM2_X, N(32)},
                       {CKA_SM2_Y, N(32, 40)},
                       {CKA_SM2_BITS, U(256)}};
    const Attrs crypt = {{CKA_ENCRYPT, B(CK_TRUE)}, {CKA_DECRYPT, B(CK_TRUE)}};
    Attrs all[7] = {klass(CKO_PRIVATE_KEY, CKK_RSA) + e + sign +
                        Attrs{{CKA_MODULUS, N(128)},
                              {CKA_PRIVATE_EXPONENT, N(128)},
                              {CKA_PRIME_1, N(64)},
                              {CKA_PRIME_2, N(64)},
                              {CKA_EXPONENT_1, N(64)},
                              {CKA_EXPONENT_2, N(64)},
                              {CKA_COEFFICIENT, N(64)}},
                    klass(CKO_PUBLIC_KEY, CKK_RSA) + e + verify + Attrs{{CKA_MODULUS, N(256)}},
                    klass(CKO_PRIVATE_KEY, CKK_SM2) + sm2 + sign + Attrs{{CKA_SM2_D, N(32, 80)}},
                    klass(CKO_PUBLIC_KEY, CKK_SM2) + sm2 + verify,
                    klass(CKO_SECRET_KEY, CKK_GENERIC_SECRET) + sign + Attrs{{CKA_VALUE, N(32)}},
                    klass(CKO_SECRET_KEY, CKK_DES3) + crypt + Attrs{{CKA_VALUE, N(24)}},
                    klass(CKO_SECRET_KEY, CKK_AES) + crypt + Attrs{{CKA_VALUE, N(16)}}};
    for (int i = 0; i < 7; ++i)
        check(module.List()->C_CreateObject(k.holder, all[i].data(), all[i].count(), &k.list[i]) ==
              CKR_OK);
    return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static p11test::InProcessModule module("fuzz op state");
    check(module.Ready());
    CK_FUNCTION_LIST_PTR f = module.List();
    Keys& k = keys(module);
    if (size == 0)
        return 0;
    const uint8_t first = data[0];
    // Keys 0 to 6, none (7), an unknown handle (8 to 15); bit 4: as the
    // encryption key instead.
    const unsigned choice = first & 15;
    const CK_OBJECT_HANDLE key = choice < 7 ? k.list[choice] : choice == 7 ? 0 : 0x7FFF;
    const bool asEncryption = (first & 16) != 0;
    Bytes state(data + 1, data + size);
#ifdef FUZZ_OP_STATE_FIELDS
    Bytes tag(32);
    check(session_state_tag(state.data(), state.size(), tag.data()));
    state.insert(state.end(), tag.begin(), tag.end());
#endif
    CK_SESSION_HANDLE s = 0;
    check(module.Open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &s) == CKR_OK);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    check(f->C_SignInit(s, &pkcs, k.list[0]) == CKR_OK);
    const Bytes before = saved(f, s);
    check(!before.empty());
    CK_RV rv = f->C_SetOperationState(s, state.empty() ? nullptr : state.data(), state.size(),
                                      asEncryption ? key : 0, asEncryption ? 0 : key);
    if (rv == CKR_OK)
        check(saved(f, s) == state);
    else
        check(saved(f, s) == before);
    check(f->C_CloseSession(s) == CKR_OK);
    return 0;
}
