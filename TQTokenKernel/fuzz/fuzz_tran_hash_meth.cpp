// libFuzzer target: data a host asks TQToken_IsTranHashMeth about, which the
// kernel checks for the bank's package, and the rules of the other programs
// that pass data unchanged to the key. A complete package must begin with its
// first tag and hold at least its three block heads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TQAlgIds.h"
#include "transaction/TranFormats.h"

using namespace tranformat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unsigned long state = 0;
    if (IsKFBFormat(data, size, &state) != 0)
        abort();
    if (state != kPackageComplete && state != kPackageNotComplete)
        abort();
    if (state == kPackageComplete && (size < 54 || memcmp(data, "02", 2) != 0))
        abort();

    static const unsigned long kPrograms[] = {
        0, kProgramBank, kProgram1101, kProgram1601, kProgram1901, kProgram2001, 4242};
    static const unsigned long kHashes[] = {TQ_ALG_SHA1, TQ_ALG_SHA256, TQ_ALG_SM3, TQ_ALG_SHA512,
                                            TQ_ALG_HASH8};
    for (unsigned long program : kPrograms)
        for (unsigned long hash : kHashes)
        {
            bool yes = IsTransactionOfProgram(program, 0x1F, hash, data, size);
            if (program == kProgramBank && yes != (state == kPackageComplete))
                abort();
        }
    return 0;
}
