#include "DialogTiming.h"

namespace tqui
{
DialogTiming g_dialogTiming = {1000, 100, 1};
}  // namespace tqui
