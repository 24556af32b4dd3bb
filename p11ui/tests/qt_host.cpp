// A Qt program as the flows' Qt hosts are, run with Qt's GTK 3 platform
// theme: GTK 3 is in the process before the window library is opened. From a
// Qt slot it runs two waits, a press-the-key window and a transaction
// window; a Qt timer that runs inside each window's main loop finds the
// window through GTK and closes it from another thread.
//   p11ui_qt_host library animation
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "ListCases.h"
#include "TQP11UIApi.h"

namespace
{
// The few GTK calls that tell whether the library's popup is on the screen,
// from the GTK that the theme loaded.
struct GtkProbe
{
    // These pointers hold nothing until bind() succeeds, so popupShown() must not be called before
    // that.
    void* (*listToplevels)() = nullptr;
    int (*windowType)(void*) = nullptr;
    int (*mapped)(void*) = nullptr;
    void (*listFree)(void*) = nullptr;

    // Looks the four functions up by name in the GTK already loaded, which spares this program
    // from linking GTK itself. A single missing symbol makes the result false, and main() then
    // exits with 3.
    bool bind(void* gtk)
    {
        listToplevels = reinterpret_cast<void* (*)()>(dlsym(gtk, "gtk_window_list_toplevels"));
        windowType = reinterpret_cast<int (*)(void*)>(dlsym(gtk, "gtk_window_get_window_type"));
        mapped = reinterpret_cast<int (*)(void*)>(dlsym(gtk, "gtk_widget_get_mapped"));
        listFree = reinterpret_cast<void (*)(void*)>(dlsym(gtk, "g_list_free"));
        return listToplevels && windowType && mapped && listFree;
    }
    bool popupShown() const
    {
        // Mirrors the field order of GLib's GList, because no GLib header is included here. The
        // order data, next, prev must stay as it is, or the walk below reads the wrong pointers.
        struct Node
        {
            void* data;
            Node* next;
            Node* prev;
        };
        Node* all = static_cast<Node*>(listToplevels());
        bool shown = false;
        // Only a window that is both a popup and mapped counts: a popup that exists but is hidden
        // leaves shown false, and so does an ordinary toplevel.
        for (Node* n = all; n != nullptr; n = n->next)
            shown = shown || (windowType(n->data) == 1 /* GTK_WINDOW_POPUP */ && mapped(n->data));
        // The list nodes belong to the caller, the windows in them do not, so only the nodes are
        // freed.
        listFree(all);
        return shown;
    }
};
}  // namespace

int main(int argc, char** argv)
{
    // Each setup step that fails has its own exit status, from 2 to 5, while 1 is left for waits
    // that went wrong.
    if (argc != 3)
        return 2;
    QApplication app(argc, argv);
    // RTLD_NOLOAD loads nothing: it gives a handle only if GTK 3 is already in the process.
    // Without that flag the line printed next would prove nothing about the theme.
    void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
    std::printf("gtk3 in the process before the library: %d\n", gtk != nullptr ? 1 : 0);
    GtkProbe probe;
    if (gtk == nullptr || !probe.bind(gtk))
        return 3;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return 4;
    PFN_gtkShow show = reinterpret_cast<PFN_gtkShow>(dlsym(lib, "gtkShow"));
    PFN_gtkShowTrans showTrans = reinterpret_cast<PFN_gtkShowTrans>(dlsym(lib, "gtkShowTrans"));
    PFN_gtkClose close = reinterpret_cast<PFN_gtkClose>(dlsym(lib, "gtkClose"));
    if (!show || !showTrans || !close)
        return 5;
    const char* animation = argv[2];
    const p11uitest::Bytes items = p11uitest::list(2, {"Payee:Li Si", "Amount:100.00"}, {2});

    QWidget window;
    window.resize(240, 120);
    window.show();
    int failures = 0;
    // The waits start from a timer so that they run inside app.exec(), as a slot of a running
    // program would. Capturing by reference works because main() stays in exec(), with its locals
    // alive, until the slot calls exit().
    QTimer::singleShot(200, &window,
                       [&]
                       {
                           for (int wait = 1; wait <= 2; ++wait)
                           {
                               bool seen = false;
                               int qtTicks = 0;
                               // Declared before the timer, so the timer is destroyed first and
                               // its slot cannot run on a closer that is already gone.
                               std::thread closer;
                               QTimer timer;
                               timer.setInterval(100);
                               QObject::connect(&timer, &QTimer::timeout,
                                                [&]
                                                {
                                                    ++qtTicks;
                                                    // Once the popup has been seen, later ticks only
                                                    // count. A second assignment to a closer that is
                                                    // still joinable would end the process through
                                                    // std::terminate.
                                                    if (seen || !probe.popupShown())
                                                        return;
                                                    seen = true;
                                                    // The main thread is still inside show() or
                                                    // showTrans() at this point, so the close comes from
                                                    // a second thread, 300 ms after the popup was found.
                                                    closer = std::thread(
                                                        [close]
                                                        {
                                                            usleep(300000);
                                                            close();
                                                        });
                                                });
                               timer.start();
                               const int r = wait == 1
                                                 ? show("2052.qm", 30, animation)
                                                 : showTrans("Check the transaction", items.data(),
                                                             items.size(), 30, animation);
                               // The timer stops before closer is looked at, so no later tick can
                               // start a thread.
                               timer.stop();
                               // If no popup was ever seen, closer holds no thread and must not be
                               // joined. If one was, it has to be joined before the end of this
                               // pass, since destroying a joinable thread terminates the process.
                               if (closer.joinable())
                                   closer.join();
                               const bool gone = !probe.popupShown();
                               // hosts_test.cpp searches for this text, so its wording and order
                               // must match there. A good first wait prints "wait 1 result 0 seen
                               // 1 gone 1 qt-timer 1", whatever the number of ticks.
                               std::printf("wait %d result %d seen %d gone %d qt-timer %d\n", wait,
                                           r, seen ? 1 : 0, gone ? 1 : 0, qtTicks > 0 ? 1 : 0);
                               if (r != 0 || !seen || !gone)
                                   ++failures;
                           }
                           std::fflush(stdout);
                           // This value becomes the result of app.exec() and so the exit status: 0
                           // only if both waits passed.
                           app.exit(failures == 0 ? 0 : 1);
                       });
    return app.exec();
}
