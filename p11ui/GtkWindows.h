// The two GTK 3 windows and their one-second tick. One window at a time per
// process; each show runs a main loop of its own on the calling thread.
#ifndef TQ_P11UI_GTK_WINDOWS_H
#define TQ_P11UI_GTK_WINDOWS_H

namespace p11ui
{
int ShowPressKey(const char* languageName, int seconds, const char* animationPath);
int ShowTransaction(const char* tips, const unsigned char* list, unsigned long listLen, int seconds,
                    const char* animationPath);
void CloseWindow();
int Tick(void* record);
}  // namespace p11ui

#endif
