// The derived card keys: the label of each purpose and the 16-byte key of a
// device's identity.
#include <string>

#include "CTQDevice.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "core/TokenHelpSupport.h"
#include "keygen/MasterKeyGen.h"

using namespace tokenhelp;

// Builds the label that GetMKeyValue hashes into a key: g_szCSPName plus the purpose's suffix. The
// three MF purposes report TQ_DIR_MF, every other value TQ_DIR_ADF. Pass a null directory if only
// the label is wanted.
std::string TokenHelp::GetMKeyLabel(unsigned long purpose, unsigned short* directory)
{
    unsigned short dir = TQ_DIR_ADF;
    switch (purpose)
    {
        case TQ_MKEY_MF_BASE:
        case TQ_MKEY_MF_LINE:
        case TQ_MKEY_MF_EXT_AUTH:
            dir = TQ_DIR_MF;
            break;
        default:
            break;
    }
    if (directory != nullptr)
        *directory = dir;
    std::string label(g_szCSPName);
    // Purpose 0 and values from TQ_KEY_PURPOSE_COUNT up get the bare name, so the suffix lookup
    // sees only purposes in range.
    if (purpose >= 1 && purpose < TQ_KEY_PURPOSE_COUNT)
        label += GetKeyPurposeSuffix(purpose);
    return label;
}

unsigned long TokenHelp::GetMKeyValue(CTQDevice* device, unsigned long purpose, unsigned char* out,
                                      unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long answer = 0;
    if (!TQTwoCallMayWrite(TQ_MKEY_LEN, out, outLen, &answer))
        return answer;
    // Checked only now, so a call that may not write is answered without a device.
    if (device == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long rc = CardKeyValuesFor(purpose);
    if (rc != 0)
        return rc;
    unsigned short dir = 0;
    std::string label = GetMKeyLabel(purpose, &dir);
    const unsigned char* attr = nullptr;
    unsigned long attrLen = DeviceAttr(device, &attr);
    // The directory is hashed into the key along with the label, so both must come from the same
    // purpose. Any result but 1 becomes one general error, and *outLen is set only on success.
    if (keygen::DeriveCardKey(label.c_str(), attr, attrLen, dir, TQ_MKEY_LEN, out) != 1)
        return TQ_ERROR_ALL_ONES;
    *outLen = TQ_MKEY_LEN;
    return 0;
}
