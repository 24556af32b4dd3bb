// The translation keys the key manager looks up in code (context "QObject"):
// the change-PIN button's text, the status keys, the keys of its message
// boxes and the system check's texts. Keys reach the lookup as run-time values, so this table is
// where lupdate finds them; every translation file carries each of them.
#ifndef TQ_MANAGER_KEYS_H
#define TQ_MANAGER_KEYS_H

#include <cstddef>

namespace tqmanager
{
extern const char* const kManagerKeys[];
extern const size_t kManagerKeyCount;
}  // namespace tqmanager

#endif
