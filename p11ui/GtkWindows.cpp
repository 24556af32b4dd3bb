#include "GtkWindows.h"

#include <gtk/gtk.h>

#include <atomic>
#include <initializer_list>
#include <string>

#include "Countdown.h"
#include "TQP11UIApi.h"
#include "TextConvert.h"
#include "TransList.h"

namespace p11ui
{
namespace
{
GtkWidget* window = nullptr;  // the top-level window being shown
guint g_sign = 0;             // its one-second timer
CountdownRecord g_data;       // its countdown
std::atomic<bool> g_showing{false};
bool g_setlocaleDisabled = false;

// GTK on this thread, with a display. The host's locale stays as it is, and
// a display that cannot be opened ends nothing (gtk_init would exit). Only an
// X11 or Wayland display: without them GTK would try Broadway, whose socket
// any local process can hold (and so hold the host, then end it).
bool initGtk()
{
    // Only before GTK's first set-up in the process (GTK warns after it); a
    // host that set GTK up keeps its display.
    if (!g_setlocaleDisabled && g_type_from_name("GdkDisplayManager") == 0)
    {
        gtk_disable_setlocale();
        gdk_set_allowed_backends("x11,wayland");
        g_setlocaleDisabled = true;
    }
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

void onDestroy(GtkWidget*, gpointer loop)
{
    window = nullptr;
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

GtkWidget* popupWindow(int width, int height)
{
    GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_container_set_border_width(GTK_CONTAINER(w), 8);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(w, width, height);
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    return w;
}

GtkWidget* animation(const char* path)
{
    GdkPixbufAnimation* a =
        path != nullptr ? gdk_pixbuf_animation_new_from_file(path, nullptr) : nullptr;
    if (a == nullptr)
        return gtk_image_new();
    GtkWidget* image = gtk_image_new_from_animation(a);
    g_object_unref(a);
    return image;
}

void applyCss(GtkWidget* widget, const char* css)
{
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

std::string validUtf8(const std::string& text)
{
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

GtkWidget* itemView(const std::string& text, bool bold, bool rightJustified)
{
    GtkWidget* view = gtk_text_view_new();
    applyCss(view, "textview { font-family: Monospace; font-size: 10pt; }");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_create_tag(buffer, "bold", "weight", PANGO_WEIGHT_BOLD, nullptr);
    if (rightJustified)
        gtk_text_buffer_create_tag(buffer, "jRight", "justification", GTK_JUSTIFY_RIGHT, nullptr);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    const gint len = static_cast<gint>(text.size());
    if (bold && rightJustified)
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, text.data(), len, "bold", "jRight",
                                                 nullptr);
    else if (bold)
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, text.data(), len, "bold", nullptr);
    else if (rightJustified)
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, text.data(), len, "jRight", nullptr);
    else
        gtk_text_buffer_insert(buffer, &end, text.data(), len);
    return view;
}

struct Placed
{
    GtkWidget* widget;
    int x, y;
};

// The window's content: the widgets at fixed places.
void placeInWindow(std::initializer_list<Placed> parts)
{
    GtkWidget* fixed = gtk_fixed_new();
    for (const Placed& p : parts)
        gtk_fixed_put(GTK_FIXED(fixed), p.widget, p.x, p.y);
    gtk_container_add(GTK_CONTAINER(window), fixed);
}

// Runs the window until it closes: the countdown record, its timer, its own
// main loop ended by its destroy handler.
void runWindow(GtkWidget* label, const char* language, int seconds)
{
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), loop);
    g_data.label = label;
    g_data.language = language;
    g_data.seconds.store(seconds);
    g_sign = g_timeout_add(1000, timeDone, &g_data);
    gtk_widget_show_all(window);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    // The window's destruction is only queued for the X server: sent now, it
    // does not stay on the screen after the wait while the host runs on.
    gdk_display_flush(gdk_display_get_default());
    if (g_sign != 0)
    {
        // Destroyed from outside before its countdown ended.
        g_source_remove(g_sign);
        g_sign = 0;
    }
    g_data.label = nullptr;
    g_data.language = nullptr;
}

// A show owns the one window of the process and the default main context for
// its whole run; without either, or without a display, it shows nothing.
class ShowScope
{
public:
    ShowScope()
    {
        bool idle = false;
        if (!g_showing.compare_exchange_strong(idle, true))
            return;
        m_owner = true;
        // Another thread that runs the default context runs GTK there.
        m_context = g_main_context_acquire(g_main_context_default()) != FALSE;
        m_ready = m_context && initGtk();
    }
    ~ShowScope()
    {
        if (m_context)
            g_main_context_release(g_main_context_default());
        if (m_owner)
            g_showing.store(false);
    }
    bool ready() const { return m_ready; }

private:
    bool m_owner = false;
    bool m_context = false;
    bool m_ready = false;
};
}  // namespace

int ShowPressKey(const char* languageName, int seconds, const char* animationPath)
{
    ShowScope scope;
    if (!scope.ready())
        return TQ_P11UI_NO_WINDOW;
    window = popupWindow(350, 360);
    GtkWidget* pressLine = gtk_label_new(PressKeyText(languageName));
    GtkWidget* countdown = gtk_label_new("");
    placeInWindow({{animation(animationPath), 80, 50}, {pressLine, 80, 280}, {countdown, 80, 310}});
    runWindow(countdown, languageName, seconds);
    return TQ_P11UI_CLOSED;
}

int ShowTransaction(const char* tips, const unsigned char* list, unsigned long listLen, int seconds,
                    const char* animationPath)
{
    // A list that cannot be shown is answered before GTK is touched.
    TransList items;
    const int checked = ReadTransList(list, listLen, &items);
    if (checked != TQ_P11UI_CLOSED)
        return checked;
    ShowScope scope;
    if (!scope.ready())
        return TQ_P11UI_NO_WINDOW;
    window = popupWindow(380, 600);
    GtkWidget* tipsLabel = gtk_label_new(validUtf8(tips != nullptr ? tips : "").c_str());
    gtk_label_set_line_wrap(GTK_LABEL(tipsLabel), TRUE);
    // Wrapped at its width request: GTK 3 would widen it to the whole text.
    gtk_label_set_max_width_chars(GTK_LABEL(tipsLabel), 1);
    gtk_widget_set_size_request(tipsLabel, 350, 100);

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    applyCss(scrolled, "scrolledwindow:active { background-color: #ffff00; }");
    gtk_widget_set_size_request(scrolled, 355, 200);
    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(columns), FALSE);
    GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* values = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(names), TRUE);
    gtk_box_set_homogeneous(GTK_BOX(values), TRUE);
    gtk_box_pack_start(GTK_BOX(columns), names, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(columns), values, TRUE, TRUE, 0);
    for (const TransItem& item : items.items)
    {
        const std::string name = items.gbk ? GbkTextToUtf8(item.name) : validUtf8(item.name);
        const std::string value = items.gbk ? GbkTextToUtf8(item.value) : validUtf8(item.value);
        gtk_box_pack_start(GTK_BOX(names), itemView(name, item.bold, true), TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(values), itemView(value, item.bold, false), TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(scrolled), columns);

    placeInWindow({{animation(animationPath), 90, 50}, {tipsLabel, 5, 275}, {scrolled, 5, 380}});
    runWindow(nullptr, nullptr, seconds);
    return TQ_P11UI_CLOSED;
}

namespace
{
// Run by the thread that runs the window's main loop: a window whose
// countdown was ended goes at once rather than at its next tick.
gboolean closeIfOver(gpointer)
{
    if (window != nullptr && g_data.seconds.load() <= 0)
    {
        if (g_sign != 0)
            g_source_remove(g_sign);
        g_sign = 0;
        gtk_widget_destroy(window);
    }
    return G_SOURCE_REMOVE;
}
}  // namespace

void CloseWindow()
{
    g_data.seconds.store(0);
    g_idle_add(closeIfOver, nullptr);
}

int Tick(void* record)
{
    CountdownRecord* r = static_cast<CountdownRecord*>(record);
    int shown = 0;
    if (r == nullptr || !CountdownTick(r->seconds, &shown))
    {
        g_sign = 0;
        if (window != nullptr)
            gtk_widget_destroy(window);
        return G_SOURCE_REMOVE;
    }
    if (r->label != nullptr)
        gtk_label_set_text(GTK_LABEL(r->label), CountdownText(r->language, shown).c_str());
    return G_SOURCE_CONTINUE;
}
}  // namespace p11ui
