// Preprocessed by CheckHeaderMacros.cmake: what including the provider's
// PKCS#11 header leaves defined.
#include "TQPkcs11.h"
