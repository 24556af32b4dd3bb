// The Qt application object the dialog flows run in: the host's, or one the
// flow library makes when the host has none.
#ifndef TQ_UIFLOWS_APPLICATION_OBJECT_H
#define TQ_UIFLOWS_APPLICATION_OBJECT_H

namespace tqflows
{
// True when the calling thread may show a dialog now: it is the thread of
// the host's QApplication, or the host has none and one was made here (once
// per process, on this thread; it lives until the process ends). False,
// making none, when no display can be opened (Qt would end the host) or off
// the application's thread.
bool ensureApplication();

// True on the thread of an existing QApplication; never makes one.
bool onApplicationThread();
}  // namespace tqflows

#endif
