// Reading libTQP11UI's windows back in the process that shows them: the
// popup on the screen, its widgets, texts, tags and places, a picture of it,
// and a probe that runs beside a show on the default main context.
#ifndef TQ_P11UI_TEST_GTK_WINDOW_READER_H
#define TQ_P11UI_TEST_GTK_WINDOW_READER_H

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace p11uitest
{
typedef std::chrono::steady_clock Clock;

inline long msSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The library's popup window on the screen, or none.
inline GtkWidget* shownPopup()
{
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
    {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP &&
            gtk_widget_get_mapped(GTK_WIDGET(w)))
            found = GTK_WIDGET(w);
    }
    g_list_free(all);
    return found;
}

// Popups shown or about to be (a destroyed window stays in GTK's list until
// its last reference goes).
inline int popupCount()
{
    int n = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
        if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
            gtk_widget_get_visible(GTK_WIDGET(l->data)))
            ++n;
    g_list_free(all);
    return n;
}

// The widgets below root of a type, depth first in packing order.
inline void collect(GtkWidget* w, GType type, std::vector<GtkWidget*>* out)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type))
        out->push_back(w);
    if (!GTK_IS_CONTAINER(w))
        return;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l != nullptr; l = l->next)
        collect(GTK_WIDGET(l->data), type, out);
    g_list_free(kids);
}

inline std::vector<GtkWidget*> widgetsOf(GtkWidget* root, GType type)
{
    std::vector<GtkWidget*> out;
    collect(root, type, &out);
    return out;
}

inline std::pair<int, int> sizeRequest(GtkWidget* w)
{
    int width = 0, height = 0;
    gtk_widget_get_size_request(w, &width, &height);
    return {width, height};
}

inline std::pair<int, int> placeIn(GtkWidget* fixed, GtkWidget* child)
{
    int x = -1, y = -1;
    gtk_container_child_get(GTK_CONTAINER(fixed), child, "x", &x, "y", &y, nullptr);
    return {x, y};
}

inline std::string bufferText(GtkWidget* view)
{
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(b, &start, &end);
    gchar* t = gtk_text_buffer_get_text(b, &start, &end, FALSE);
    std::string s = t;
    g_free(t);
    return s;
}

// The names of the tags on the whole of the view's text; each tag checked
// for what its name promises.
inline std::set<std::string> tagsOver(GtkWidget* view)
{
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(b, &start, &end);
    std::set<std::string> names;
    GSList* tags = gtk_text_iter_get_tags(&start);
    for (GSList* l = tags; l != nullptr; l = l->next)
    {
        GtkTextTag* tag = GTK_TEXT_TAG(l->data);
        gchar* name = nullptr;
        int weight = 0;
        GtkJustification justification = GTK_JUSTIFY_LEFT;
        g_object_get(tag, "name", &name, "weight", &weight, "justification", &justification,
                     nullptr);
        const std::string n = name != nullptr ? name : "";
        g_free(name);
        GtkTextIter last = end;
        gtk_text_iter_backward_char(&last);
        // The tag covers the text from its first to its last character.
        if (!gtk_text_iter_has_tag(&last, tag))
            continue;
        if (n == "bold" && weight == 700)
            names.insert(n);
        else if (n == "jRight" && justification == GTK_JUSTIFY_RIGHT)
            names.insert(n);
        else
            names.insert(n + "(unexpected)");
    }
    g_slist_free(tags);
    return names;
}

// A picture of the window as the X server shows it, into the artifacts; the
// number of colours in it (a blank window has one or two).
inline size_t keepPicture(GtkWidget* window, const std::string& dir, const std::string& name)
{
    GdkWindow* g = gtk_widget_get_window(window);
    const int w = gdk_window_get_width(g);
    const int h = gdk_window_get_height(g);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(g, 0, 0, w, h);
    if (shot == nullptr)
        return 0;
    g_mkdir_with_parents(dir.c_str(), 0755);
    const std::string path = dir + "/" + name + ".png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) << path;
    std::set<guint32> colours;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2)
        {
            const guchar* p = px + y * stride + x * channels;
            colours.insert((guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2]);
        }
    g_object_unref(shot);
    return colours.size();
}

// Runs a show with a probe on the default main context, which the window's
// own main loop runs: every 50 ms the probe gets the window on the screen
// (or none) and the time since the show began; it returns false when it has
// seen enough.
struct Probe
{
    std::function<bool(GtkWidget*, long)> step;
    Clock::time_point begun;
    guint source = 0;
};

inline gboolean probeTick(gpointer p)
{
    Probe* probe = static_cast<Probe*>(p);
    if (probe->step(shownPopup(), msSince(probe->begun)))
        return G_SOURCE_CONTINUE;
    probe->source = 0;
    return G_SOURCE_REMOVE;
}

inline int showWithProbe(const std::function<int()>& show,
                         const std::function<bool(GtkWidget*, long)>& step)
{
    Probe probe{step, Clock::now(), 0};
    probe.source = g_timeout_add(50, probeTick, &probe);
    const int r = show();
    if (probe.source != 0)
        g_source_remove(probe.source);
    return r;
}

// The transaction window's columns: the name views and the value views.
struct Columns
{
    std::vector<GtkWidget*> names, values;
};

inline Columns columnsOf(GtkWidget* window)
{
    Columns c;
    std::vector<GtkWidget*> boxes = widgetsOf(window, GTK_TYPE_BOX);
    // The row box, then its two columns.
    if (boxes.size() != 3)
        return c;
    EXPECT_FALSE(gtk_box_get_homogeneous(GTK_BOX(boxes[0])));
    EXPECT_TRUE(gtk_box_get_homogeneous(GTK_BOX(boxes[1])));
    EXPECT_TRUE(gtk_box_get_homogeneous(GTK_BOX(boxes[2])));
    c.names = widgetsOf(boxes[1], GTK_TYPE_TEXT_VIEW);
    c.values = widgetsOf(boxes[2], GTK_TYPE_TEXT_VIEW);
    return c;
}

}  // namespace p11uitest

#endif
