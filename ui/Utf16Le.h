// Key labels as the key keeps them: UTF-16LE code units.
#ifndef TQ_UI_UTF16LE_H
#define TQ_UI_UTF16LE_H

#include <cstddef>

#include <QString>

namespace tqui
{
// The text of size bytes up to the first zero unit; without one, all of them.
QString utf16leText(const unsigned char* bytes, size_t size);
// Writes the text's units into out (at most capacity bytes, whole units): the bytes written.
size_t putUtf16le(const QString& text, unsigned char* out, size_t capacity);
}  // namespace tqui

#endif
