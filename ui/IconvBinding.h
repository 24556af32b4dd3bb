// A binding of iconv_open, iconv and iconv_close from the separate iconv
// library file at its fixed path; the system itself converts through glibc.
#ifndef TQ_UI_ICONV_BINDING_H
#define TQ_UI_ICONV_BINDING_H

namespace tqui
{
// 1 when the library opened and all three names resolved, else 0.
int loadIconv();
// Releases the library and clears the three pointers.
void freeIconv();
}  // namespace tqui

#endif
