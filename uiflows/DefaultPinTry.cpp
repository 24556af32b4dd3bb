/*
 * Opens a PIN step of the token kernel on construction and, on destruction, ends it with the key's
 * answer, or with 0 if it never opened.
 */
#include "DefaultPinTry.h"

#include "LoadTQToken.h"
#include "TQResultCodes.h"

namespace tqflows
{
DefaultPinStep::DefaultPinStep(void* hDevice, unsigned long pinType)
    : m_hDevice(hDevice),
      m_rc(TQToken_BeginPinStep != nullptr
               ? TQToken_BeginPinStep(hDevice, pinType, TQ_PIN_STEP_DEFAULT, 0, nullptr, nullptr,
                                      nullptr)
               : TQ_ERROR_LIBRARY_MISSING)
{
}

DefaultPinStep::~DefaultPinStep()
{
    if (TQToken_EndPinStep != nullptr)
        TQToken_EndPinStep(m_hDevice, m_rc == 0 ? m_answer : 0);
}

bool defaultPinMayBeTried(void* hDevice, unsigned long pinType)
{
    // The temporary ends its step before this returns: a guess needs its own.
    return DefaultPinStep(hDevice, pinType).mayGo();
}
}  // namespace tqflows
