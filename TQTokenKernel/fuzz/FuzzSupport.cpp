// What the fuzz target's part of the kernel takes from the rest of it: the
// software library's cipher pointers (set by the target) and the one setting
// the file builders read.
#include "LoadTQSoftAlg.h"

extern "C" {
PFN_TQCreateCipher fn_TQCreateCipher = nullptr;
PFN_TQDestroyCipher fn_TQDestroyCipher = nullptr;
}

unsigned long g_ulEraseMF = 1;
