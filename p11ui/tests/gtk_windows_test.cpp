// libTQP11UI's windows in this process on an X server of the test's own: the
// windows read back through GTK's list of top-level windows (labels, text
// buffers, tags, places), pictures of them kept in the test artifacts, the
// countdown, gtkClose from another thread, and GTK that cannot be used (no
// display, the main context held by another thread) in child processes of
// this program, each with its own GTK.
#include <dlfcn.h>
#include <locale.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GtkWindowReader.h"
#include "ListCases.h"
#include "RunTool.h"
#include "TQP11UIApi.h"
#include "XvfbServer.h"

using namespace p11uitest;

namespace
{
// The library's exports, looked up by name at run time. The PFN types must match the exported
// signatures, since the casts from dlsym check nothing.
struct Library
{
    void* handle = nullptr;
    PFN_gtkShow show = nullptr;
    PFN_gtkShowTrans showTrans = nullptr;
    PFN_gtkClose close = nullptr;
    PFN_Convert convert = nullptr;
    PFN_GbkToUtf8 gbkToUtf8 = nullptr;

    bool open()
    {
        // RTLD_NOW resolves the functions the library needs at this point, so a missing one fails
        // here and not in the middle of a show.
        handle = dlopen(TQ_P11UI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return false;
        show = reinterpret_cast<PFN_gtkShow>(dlsym(handle, "gtkShow"));
        showTrans = reinterpret_cast<PFN_gtkShowTrans>(dlsym(handle, "gtkShowTrans"));
        close = reinterpret_cast<PFN_gtkClose>(dlsym(handle, "gtkClose"));
        convert = reinterpret_cast<PFN_Convert>(dlsym(handle, "Convert"));
        gbkToUtf8 = reinterpret_cast<PFN_GbkToUtf8>(dlsym(handle, "GbkToUtf8"));
        return show && showTrans && close && convert && gbkToUtf8;
    }
};

// One instance for the window tests and for Closer, opened by main before the tests run. The child
// scenarios load the library through handles of their own and must not use Closer, because the
// pointers in this instance are still null there.
Library& lib()
{
    static Library l;
    return l;
}

// GLib's warnings and criticals of this process (GTK's among them).
std::atomic<int> g_warnings{0};

// Adds to the count and then hands the message on to GLib's default writer, so it still gets its
// usual treatment. The count is atomic because GLib may log from more than one thread.
GLogWriterOutput countingWriter(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer)
{
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
        ++g_warnings;
    return g_log_writer_default(level, fields, n, nullptr);
}

// gtkClose from a thread of its own, and when it was called.
struct Closer
{
    std::thread thread;
    Clock::time_point at;
    bool called = false;
    void start()
    {
        called = true;
        // The thread captures this, so the Closer must stay where it is until join. called is set
        // by the starting thread before this, which lets the probe ask started() without waiting
        // for the new thread.
        thread = std::thread(
            [this]
            {
                at = Clock::now();
                lib().close();
            });
    }
    bool started() const { return called; }
    void join()
    {
        // A Closer that was not started has no thread to join; one that was must be joined before
        // it goes out of scope, or std::thread's destructor ends the process.
        if (thread.joinable())
            thread.join();
    }
};

const char* gif()
{
    return TQ_WAITKEY_GIF;
}

// Wraps each window test in two checks: the process-wide warning count has not grown since SetUp,
// and no popup is left mapped. The counts are compared because the counter is not reset between
// tests.
class P11uiWindowTest : public ::testing::Test
{
protected:
    void SetUp() override { m_warningsBefore = g_warnings.load(); }
    void TearDown() override
    {
        EXPECT_EQ(g_warnings.load(), m_warningsBefore) << "GLib or GTK warned";
        EXPECT_EQ(shownPopup(), nullptr);
    }

private:
    int m_warningsBefore = 0;
};

TEST_F(P11uiWindowTest, PressKeyWindowInEachLanguageClosedFromAnotherThread)
{
    // Every row is one more wait in this same process.
    struct Case
    {
        const char* language;
        const char* pressLine;
        const char* firstTick;
        const char* picture;
    };
    const Case cases[] = {
        {"2052.qm", "按「OK」键确认，按「C」键取消", "请在 15 秒内按键.....", "presskey-2052"},
        {"1028.qm", "按「OK」键确认，按「C」键取消", "请在 15 秒内按键.....", "presskey-1028"},
        {"1033.qm", "click「OK」to confirm or click「C」to cancel",
         "please press key within 15 seconds.....", "presskey-1033"},
        {"2052", "click「OK」to confirm or click「C」to cancel",
         "please press key within 15 seconds.....", nullptr},
        {"", "click「OK」to confirm or click「C」to cancel",
         "please press key within 15 seconds.....", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.language);
        Closer closer;
        std::string pressLine, countdown;
        // show blocks in its own main loop, and the second function runs inside that loop every 50
        // ms; it reads the window once and then starts the close that lets show return.
        const int r = showWithProbe(
            [&] { return lib().show(c.language, 15, gif()); },
            [&](GtkWidget* window, long)
            {
                // Nothing is mapped yet, or the window has been read already; returning true keeps
                // the probe for the next 50 ms.
                if (window == nullptr || closer.started())
                    return true;
                std::vector<GtkWidget*> labels = widgetsOf(window, GTK_TYPE_LABEL);
                // The second label is the countdown, empty until the first tick; reading it
                // earlier would compare no text with firstTick.
                if (labels.size() != 2 || *gtk_label_get_text(GTK_LABEL(labels[1])) == '\0')
                    return true;
                // The first tick has set the countdown.
                pressLine = gtk_label_get_text(GTK_LABEL(labels[0]));
                countdown = gtk_label_get_text(GTK_LABEL(labels[1]));
                EXPECT_EQ(sizeRequest(window), std::make_pair(350, 360));
                // The English line is wider than the window asks for.
                if (std::string(c.pressLine).find("按") == 0)
                {
                    EXPECT_EQ(gtk_widget_get_allocated_width(window), 350);
                }
                EXPECT_EQ(gtk_widget_get_allocated_height(window), 360);
                EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
                EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(window)), 8u);
                std::vector<GtkWidget*> fixed = widgetsOf(window, GTK_TYPE_FIXED);
                std::vector<GtkWidget*> images = widgetsOf(window, GTK_TYPE_IMAGE);
                EXPECT_EQ(fixed.size(), 1u);
                EXPECT_EQ(images.size(), 1u);
                // EXPECT does not stop the test, so the sizes are asked again before the vectors
                // are indexed.
                if (fixed.size() == 1 && images.size() == 1)
                {
                    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(images[0])),
                              GTK_IMAGE_ANIMATION);
                    EXPECT_EQ(placeIn(fixed[0], images[0]), std::make_pair(80, 50));
                    EXPECT_EQ(placeIn(fixed[0], labels[0]), std::make_pair(80, 280));
                    EXPECT_EQ(placeIn(fixed[0], labels[1]), std::make_pair(80, 310));
                }
                if (c.picture != nullptr)
                {
                    // keepPicture gives 0 without a picture and one or two colours for a blank
                    // window, so more than 8 stands for drawn content.
                    EXPECT_GT(keepPicture(window, TQ_ARTIFACT_DIR, c.picture), 8u);
                }
                closer.start();
                return true;
            });
        // Measured before join, so that waiting for the thread does not count as time the window
        // took to close.
        const long afterClose = msSince(closer.at);
        closer.join();
        EXPECT_EQ(r, TQ_P11UI_CLOSED);
        EXPECT_EQ(pressLine, c.pressLine);
        EXPECT_EQ(countdown, c.firstTick);
        // Without a close, at is the clock's zero point and afterClose means nothing; ASSERT
        // leaves the test before it is compared.
        ASSERT_TRUE(closer.started());
        // The next tick after the close ends the window.
        EXPECT_LT(afterClose, 1300);
    }
}

TEST_F(P11uiWindowTest, PressKeyWindowClosesWhenItsCountdownEnds)
{
    struct Case
    {
        int seconds;
        std::vector<std::string> shown;
        long atLeastMs, atMostMs;
    };
    // A window lasts about seconds + 1 ticks of one second: with 2, the first text comes after
    // about 1 s, the second after 2 s and the end at 3 s, hence 2800 to 3700 ms. 0 and -3 close at
    // the first tick without showing a text.
    const Case cases[] = {
        {2,
         {"please press key within 2 seconds.", "please press key within 1 seconds..."},
         2800,
         3700},
        {0, {}, 800, 1700},
        {-3, {}, 800, 1700},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.seconds);
        std::vector<std::string> shown;
        bool seen = false;
        const Clock::time_point begun = Clock::now();
        const int r =
            showWithProbe([&] { return lib().show("1033.qm", c.seconds, gif()); },
                          [&](GtkWidget* window, long)
                          {
                              if (window == nullptr)
                                  return true;
                              seen = true;
                              std::vector<GtkWidget*> labels = widgetsOf(window, GTK_TYPE_LABEL);
                              const std::string t = gtk_label_get_text(GTK_LABEL(labels.at(1)));
                              // The probe meets the same text many times within its second; a text
                              // is kept when it differs from the last one kept, and the empty
                              // label before the first tick is left out.
                              if (!t.empty() && (shown.empty() || shown.back() != t))
                                  shown.push_back(t);
                              return true;
                          });
        const long took = msSince(begun);
        EXPECT_EQ(r, TQ_P11UI_CLOSED);
        EXPECT_TRUE(seen);
        EXPECT_EQ(shown, c.shown);
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
    }
}

TEST_F(P11uiWindowTest, ShowInsideARunningShowShowsNothing)
{
    int inner = -1;
    long innerMs = -1;
    int popups = 0;
    Closer closer;
    const int r = showWithProbe([&] { return lib().show("2052.qm", 15, gif()); },
                                [&](GtkWidget* window, long)
                                {
                                    if (window == nullptr || closer.started())
                                        return true;
                                    const Clock::time_point t = Clock::now();
                                    // Called from inside the outer window's main loop. A second
                                    // window would run a loop of its own here for about 16 s, so
                                    // the limit of 100 ms tells a refusal from a shown window.
                                    inner = lib().show("1033.qm", 15, gif());
                                    innerMs = msSince(t);
                                    // popupCount also counts a popup that is visible but not yet
                                    // mapped, so a second window on its way to the screen is seen.
                                    popups = popupCount();
                                    closer.start();
                                    return true;
                                });
    closer.join();
    EXPECT_EQ(r, TQ_P11UI_CLOSED);
    EXPECT_EQ(inner, TQ_P11UI_NO_WINDOW);
    EXPECT_LT(innerMs, 100);
    EXPECT_EQ(popups, 1);
}

TEST_F(P11uiWindowTest, RefusedListsShowNoWindow)
{
    for (const RefusedList& c : refusedLists())
    {
        const int before = popupCount();
        const Clock::time_point t = Clock::now();
        EXPECT_EQ(lib().showTrans("tips", c.bytes.data(), c.bytes.size(), 15, gif()), c.result)
            << c.what;
        // The first tick of a window comes after about a second, so an answer within 200 ms means
        // that no window waited for its countdown.
        EXPECT_LT(msSince(t), 200) << c.what;
        EXPECT_EQ(popupCount(), before) << c.what;
    }
}

// What one transaction window should hold. names, values, nameTags and valueTags run in parallel,
// item by item, and must have the same length, because the tags are indexed by the positions of
// the names and values. With a null picture none is kept.
struct TransCase
{
    const char* what;
    std::string tips;
    Bytes list;
    std::vector<std::string> names, values;
    std::vector<std::set<std::string>> nameTags, valueTags;
    const char* picture;
};

// Shows the case's window, reads it back and keeps its picture; closes it
// with gtkClose, or by its countdown when seconds is short.
void checkTransWindow(const TransCase& c, int seconds)
{
    SCOPED_TRACE(c.what);
    Closer closer;
    bool read = false;
    const Clock::time_point begun = Clock::now();
    const int r = showWithProbe(
        [&]
        { return lib().showTrans(c.tips.c_str(), c.list.data(), c.list.size(), seconds, gif()); },
        [&](GtkWidget* window, long ms)
        {
            // Drawn by now.
            if (window == nullptr || read || ms < 700)
                return true;
            read = true;
            EXPECT_EQ(sizeRequest(window), std::make_pair(380, 600));
            EXPECT_EQ(gtk_widget_get_allocated_width(window), 380);
            EXPECT_EQ(gtk_widget_get_allocated_height(window), 600);
            std::vector<GtkWidget*> labels = widgetsOf(window, GTK_TYPE_LABEL);
            std::vector<GtkWidget*> fixed = widgetsOf(window, GTK_TYPE_FIXED);
            std::vector<GtkWidget*> images = widgetsOf(window, GTK_TYPE_IMAGE);
            std::vector<GtkWidget*> scrolled = widgetsOf(window, GTK_TYPE_SCROLLED_WINDOW);
            EXPECT_EQ(labels.size(), 1u);
            EXPECT_EQ(fixed.size(), 1u);
            EXPECT_EQ(images.size(), 1u);
            EXPECT_EQ(scrolled.size(), 1u);
            // The code below takes the first of each kind, so a missing widget ends the reading
            // here. Returning false takes the probe away without a close, and the window then runs
            // to the end of its countdown.
            if (labels.size() != 1 || fixed.size() != 1 || images.size() != 1 ||
                scrolled.size() != 1)
                return false;
            EXPECT_EQ(gtk_label_get_text(GTK_LABEL(labels[0])), c.tips);
            EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(labels[0])));
            EXPECT_EQ(sizeRequest(labels[0]), std::make_pair(350, 100));
            EXPECT_EQ(sizeRequest(scrolled[0]), std::make_pair(355, 200));
            EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(images[0])), GTK_IMAGE_ANIMATION);
            EXPECT_EQ(placeIn(fixed[0], images[0]), std::make_pair(90, 50));
            EXPECT_EQ(placeIn(fixed[0], labels[0]), std::make_pair(5, 275));
            EXPECT_EQ(placeIn(fixed[0], scrolled[0]), std::make_pair(5, 380));
            GtkPolicyType h = GTK_POLICY_NEVER, v = GTK_POLICY_NEVER;
            gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scrolled[0]), &h, &v);
            EXPECT_EQ(h, GTK_POLICY_AUTOMATIC);
            EXPECT_EQ(v, GTK_POLICY_AUTOMATIC);
            // columnsOf gives empty columns when the window does not hold exactly three boxes, and
            // the size checks below then fail.
            const Columns cols = columnsOf(window);
            EXPECT_EQ(cols.names.size(), c.names.size());
            EXPECT_EQ(cols.values.size(), c.values.size());
            // Bounded by both sizes, because a mismatch has been reported above but has not ended
            // the probe.
            for (size_t i = 0; i < cols.names.size() && i < c.names.size(); ++i)
            {
                EXPECT_EQ(bufferText(cols.names[i]), c.names[i]) << "item " << i + 1;
                // tagsOver adds "(unexpected)" to the name of a tag whose weight or justification
                // does not fit it, so equal sets also confirm what the tags do.
                EXPECT_EQ(tagsOver(cols.names[i]), c.nameTags[i]) << "item " << i + 1;
            }
            for (size_t i = 0; i < cols.values.size() && i < c.values.size(); ++i)
            {
                EXPECT_EQ(bufferText(cols.values[i]), c.values[i]) << "item " << i + 1;
                EXPECT_EQ(tagsOver(cols.values[i]), c.valueTags[i]) << "item " << i + 1;
            }
            if (c.picture != nullptr)
            {
                EXPECT_GT(keepPicture(window, TQ_ARTIFACT_DIR, c.picture), 8u);
            }
            // With 15 seconds the window is closed by gtkClose; with 2 no close is sent and the
            // countdown has to end it.
            if (seconds > 3)
                closer.start();
            return true;
        });
    const long took = msSince(begun);
    const long afterClose = msSince(closer.at);
    closer.join();
    EXPECT_EQ(r, TQ_P11UI_CLOSED);
    EXPECT_TRUE(read);
    if (closer.started())
    {
        EXPECT_LT(afterClose, 1300);
    }
    else
    {
        // With 2 seconds the window ends at the third tick, so took must lie within 600 ms of
        // 3000.
        EXPECT_NEAR(took, (seconds + 1) * 1000L, 600);
    }
}

TEST_F(P11uiWindowTest, TransactionWindowItemsAndBold)
{
    // Names are right-justified whether or not the item is bold; bold goes on both the name and
    // the value.
    const std::set<std::string> none, right = {"jRight"}, bold = {"bold"},
                                      boldRight = {"bold", "jRight"};
    checkTransWindow({"item 2 bold, names right-justified",
                      "Please check the transaction shown on the key and press its OK button.",
                      list(2, {"Payee:Li Si", "Amount:100.00"}, {2}),
                      {"Payee:", "Amount:"},
                      {"Li Si", "100.00"},
                      {right, boldRight},
                      {none, bold},
                      "trans-1033"},
                     15);
    // The items go in as GBK bytes and are expected back as UTF-8. Its 2 seconds make this the
    // window that closes by its countdown, with time left for the read at 700 ms.
    checkTransWindow(
        {"GBK items, 朱镕基 whole",
         "请核对交易信息，确认无误后按键上的「OK」键。",
         list(1, {std::string(kGbkName) + kGbkZhuRongji, std::string(kGbkAmount) + "100.00"}, {1}),
         {"姓名:", "金额:"},
         {"朱镕基", "100.00"},
         {boldRight, right},
         {bold, none},
         "trans-2052"},
        2);
    // 0xFF cannot occur in UTF-8; the view is expected to hold U+FFFD, the bytes EF BF BD, in its
    // place, with the rest of the item unchanged.
    checkTransWindow({"UTF-8 items, an invalid byte made valid",
                      "請核對交易資訊，確認無誤後按金鑰上的「OK」鍵。",
                      list(2, {"收款人:陳大文", "金額:1,000.00", "備註:ab\xFF"}, {2, 3}),
                      {"收款人:", "金額:", "備註:"},
                      {"陳大文", "1,000.00", "ab\xEF\xBF\xBD"},
                      {right, boldRight, boldRight},
                      {none, bold, bold},
                      "trans-1028"},
                     15);
}

TEST_F(P11uiWindowTest, ConversionExports)
{
    char out[32];
    EXPECT_EQ(lib().gbkToUtf8(kGbkZhuRongji, 6, out, sizeof out), 0);
    EXPECT_STREQ(out, "朱镕基");
    // out still holds the text of the call before, so the empty string afterwards shows that a
    // failed conversion clears it.
    EXPECT_EQ(lib().convert("GB2312", "UTF-8", kGbkZhuRongji, 6, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(lib().convert("UTF-8", "GBK", "朱镕基", 9, out, sizeof out), 0);
    EXPECT_STREQ(out, kGbkZhuRongji);
}

// The child scenarios below run in a process of their own (GTK is set up
// once per process); each prints what it saw, and its exit status is 0 when
// it saw what it should.
std::string locale()
{
    // A null locale asks for the current one without changing it. The result is copied into a
    // string because a later setlocale may overwrite it.
    const char* l = setlocale(LC_ALL, nullptr);
    return l != nullptr ? l : "";
}

int childNoDisplay(Library& l)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const std::string before = locale();
    const Clock::time_point t = Clock::now();
    const int show = l.show("2052.qm", 15, gif());
    const Bytes good = list(2, {"A:1"}, {});
    const int trans = l.showTrans("tips", good.data(), good.size(), 15, gif());
    const long ms = msSince(t);
    const std::string after = locale();
    // What GTK's own locale set-up would have made of it.
    const std::string control = setlocale(LC_ALL, "") != nullptr ? locale() : "";
    std::printf("show %d trans %d ms %ld locale %s %s control %s\n", show, trans, ms,
                before.c_str(), after.c_str(), control.c_str());
    // control must differ from before: if the environment's locale were the one already set, an
    // unchanged locale would prove nothing. Both shows were given 15 seconds, so less than 2000 ms
    // means that neither waited in a window.
    return show == TQ_P11UI_NO_WINDOW && trans == TQ_P11UI_NO_WINDOW && ms < 2000 &&
                   before == after && control != before
               ? 0
               : 1;
}

// No X11 or Wayland display, GTK's own backend choice free (GDK_BACKEND
// unset): a Broadway listener that any local process can hold on the
// abstract socket GTK would try is never contacted, and nothing is shown.
int childBroadway(Library& l)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // main has set this to x11, which would keep GTK from trying Broadway at all.
    unsetenv("GDK_BACKEND");
    // Taken from the process id so that parallel runs seldom meet: id 25000 gives display 5100
    // and, one higher, the socket name broadway5101.socket.
    const int display = 100 + getpid() % 20000;
    setenv("BROADWAY_DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    // GTK's name for it: in the user's runtime folder, abstract.
    const std::string name = std::string(g_get_user_runtime_dir()) + "/broadway" +
                             std::to_string(display + 1) + ".socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    // sun_path[0] stays zero, which puts the name in Linux's abstract namespace. Such a name is as
    // long as the address length says, zero bytes included, so the length ends at the last
    // character; sizeof address would name another socket.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 4) != 0)
        return 4;
    std::atomic<int> contacts{0};
    std::thread holder(
        [&]
        {
            for (;;)
            {
                const int peer = accept(listener, nullptr, nullptr);
                if (peer < 0)
                    return;
                ++contacts;
                close(peer);
            }
        });
    const Clock::time_point t = Clock::now();
    const int show = l.show("2052.qm", 15, gif());
    const Bytes good = list(2, {"A:1"}, {});
    const int trans = l.showTrans("tips", good.data(), good.size(), 15, gif());
    const long ms = msSince(t);
    // Wakes the accept that the holder is blocked in; without it the join would not return. The
    // socket is closed after the join, so its number cannot be reused while the thread still
    // accepts on it.
    shutdown(listener, SHUT_RDWR);
    holder.join();
    close(listener);
    std::printf("show %d trans %d ms %ld contacts %d\n", show, trans, ms, contacts.load());
    return show == TQ_P11UI_NO_WINDOW && trans == TQ_P11UI_NO_WINDOW && ms < 2000 &&
                   contacts.load() == 0
               ? 0
               : 1;
}

// Shows a real window with 0 seconds, which closes at its first tick, and compares the process's
// locale before and after. The environment's locale is taken last, since that call changes the
// setting being compared.
int childLocale(Library& l)
{
    const std::string before = locale();
    const int show = l.show("2052.qm", 0, gif());
    const std::string after = locale();
    const std::string control = setlocale(LC_ALL, "") != nullptr ? locale() : "";
    std::printf("show %d locale %s %s control %s\n", show, before.c_str(), after.c_str(),
                control.c_str());
    return show == TQ_P11UI_CLOSED && before == after && control != before ? 0 : 1;
}

int childContext(Library& l)
{
    std::atomic<int> state{0};  // 1 held, 2 to be released
    std::thread holder(
        [&]
        {
            // The thread that acquires the context has to release it, so the holder stays alive in
            // between and waits for state 2.
            g_main_context_acquire(g_main_context_default());
            state = 1;
            while (state.load() != 2)
                g_usleep(1000);
            g_main_context_release(g_main_context_default());
        });
    while (state.load() != 1)
        g_usleep(1000);
    const Clock::time_point t = Clock::now();
    const int held = l.show("2052.qm", 15, gif());
    const long ms = msSince(t);
    // GTK was left alone: none of its types is registered.
    const bool untouched = g_type_from_name("GtkWindow") == 0;
    state = 2;
    // After the join the context is free again, so the second show in the same process has to
    // work.
    holder.join();
    const int after = l.show("2052.qm", 0, gif());
    std::printf("held %d ms %ld untouched %d after %d\n", held, ms, untouched ? 1 : 0, after);
    return held == TQ_P11UI_NO_WINDOW && ms < 500 && untouched && after == TQ_P11UI_CLOSED ? 0 : 1;
}

int childNoDelete()
{
    int results[2] = {-1, -1};
    bool stayed = false;
    for (int round = 0; round < 2; ++round)
    {
        void* h = dlopen(TQ_P11UI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            return 2;
        PFN_gtkShow show = reinterpret_cast<PFN_gtkShow>(dlsym(h, "gtkShow"));
        results[round] = show != nullptr ? show("1033.qm", 0, gif()) : -1;
        dlclose(h);
        if (round == 0)
        {
            // RTLD_NOLOAD gives a handle when the library is still loaded and null when it is not,
            // without loading it. The handle counts as one more reference and is given back below.
            void* still = dlopen(TQ_P11UI_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
            stayed = still != nullptr;
            if (still != nullptr)
                dlclose(still);
        }
    }
    std::printf("first %d stayed %d second %d\n", results[0], stayed ? 1 : 0, results[1]);
    return results[0] == 0 && stayed && results[1] == 0 ? 0 : 1;
}

// The result becomes the child's exit status: 0 as expected, 1 for a wrong result, 2 when the
// library does not open, 3 for an unknown scenario and 4 when the Broadway listener cannot be set
// up.
int childMain(const std::string& what)
{
    // Handled before a Library is opened: that handle is not closed again and would keep the
    // library loaded, so stayed would hold whatever the dlclose did.
    if (what == "nodelete")
        return childNoDelete();
    Library l;
    if (!l.open())
        return 2;
    if (what == "nodisplay")
        return childNoDisplay(l);
    if (what == "locale")
        return childLocale(l);
    if (what == "broadway")
        return childBroadway(l);
    if (what == "context")
        return childContext(l);
    return 3;
}

std::string g_self;

tqtest::ToolResult runChild(const char* what)
{
    // C.UTF-8 in the environment: GTK's locale set-up would take it.
    return tqtest::RunTool({g_self, "--child", what}, {"LC_ALL=C.UTF-8"}, "", 30000);
}

TEST(P11uiHostTest, NoDisplayShowsNothingAndKeepsTheProcessAndItsLocale)
{
    const tqtest::ToolResult r = runChild("nodisplay");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("show 3 trans 3"), std::string::npos) << r.out;
    // The locale was C before and after the shows, while the environment would have made it
    // C.UTF-8.
    EXPECT_NE(r.out.find("locale C C control C.UTF-8"), std::string::npos) << r.out;
}

TEST(P11uiHostTest, WithoutADisplayNoBroadwayListenerIsContacted)
{
    const tqtest::ToolResult r = runChild("broadway");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("show 3 trans 3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("contacts 0"), std::string::npos) << r.out;
}

TEST(P11uiHostTest, ShowKeepsTheLocaleOfTheHost)
{
    const tqtest::ToolResult r = runChild("locale");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("show 0 locale C C control C.UTF-8"), std::string::npos) << r.out;
}

TEST(P11uiHostTest, MainContextOfAnotherThreadShowsNothing)
{
    const tqtest::ToolResult r = runChild("context");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("held 3"), std::string::npos) << r.out;
    // GTK's window type was not registered during the refused show, and the show after the release
    // returned 0.
    EXPECT_NE(r.out.find("untouched 1 after 0"), std::string::npos) << r.out;
}

TEST(P11uiHostTest, StaysLoadedOnceClosedSoASecondWaitWorks)
{
    const tqtest::ToolResult r = runChild("nodelete");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("first 0 stayed 1 second 0"), std::string::npos) << r.out;
}
}  // namespace

int main(int argc, char** argv)
{
    // Has to come before GTK is first used, since GDK reads it when it opens a display.
    setenv("GDK_BACKEND", "x11", 1);
    // GLib lets a program set its log writer once, so it is done here, ahead of both the child and
    // the test branch.
    g_log_set_writer_func(countingWriter, nullptr, nullptr);
    // A child leaves here, before the X server and GoogleTest are started, and loads the library
    // itself.
    if (argc == 3 && std::string(argv[1]) == "--child")
        return childMain(argv[2]);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    // readlink adds no zero byte, so the string is built from the length it returned.
    g_self.assign(self, static_cast<size_t>(n));
    tqtest::XvfbServer server;
    if (!server.start(TQ_XVFB, "1280x1024x24"))
    {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    if (!lib().open())
    {
        std::fprintf(stderr, "%s: %s\n", TQ_P11UI_LIBRARY, dlerror());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
