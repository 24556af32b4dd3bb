// The translation keys that the system looks up in code, in the context
// "QObject": the message box's captions, the notices of the dialogs and the
// texts that the interaction flows return to a dialog or show in a box. Keys
// reach the lookup as run-time values, so this table is where lupdate finds
// them; every translation file carries each of them.
#ifndef TQ_QOBJECT_KEYS_H
#define TQ_QOBJECT_KEYS_H

#include <cstddef>

namespace tqlang
{
extern const char* const kQObjectKeys[];
extern const size_t kQObjectKeyCount;
}  // namespace tqlang

#endif
