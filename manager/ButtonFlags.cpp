/*
 * Turns the text of a setting into a bit mask: each name of the table is looked for with strstr
 * and adds its bit when found. The search heeds case, the order of the names does not matter, and
 * null gives 0.
 */
#include "ButtonFlags.h"

#include <cstring>

namespace
{
struct ButtonName
{
    const char* name;
    unsigned char bit;
};

const ButtonName kButtonNames[] = {
    {"VerifyPin", TQ_BUTTON_VERIFY_PIN},
    {"ChangePin", TQ_BUTTON_CHANGE_PIN},
    {"ChangeDevLabel", TQ_BUTTON_CHANGE_LABEL},
    {"ViewKeyInfo", TQ_BUTTON_VIEW_KEY_INFO},
    {"ViewCert", TQ_BUTTON_VIEW_CERT},
    {"RegisterCert", TQ_BUTTON_REGISTER_CERT},
    {"UnRegisterCert", TQ_BUTTON_UNREGISTER_CERT},
    {"DelCert", TQ_BUTTON_DEL_CERT},
};
}  // namespace

unsigned char getButtonsFlag(unsigned char* text)
{
    if (text == nullptr)
        return 0;
    const char* t = reinterpret_cast<const char*>(text);
    unsigned char flags = 0;
    for (const ButtonName& b : kButtonNames)
        if (strstr(t, b.name) != nullptr)
            flags |= b.bit;
    return flags;
}
