// The staged libTQUI's soft-keyboard helpers and resource (offscreen):
// TQUI_RedrawEdit on a PIN field, found by its decorated name, and the
// keyboard icon that the PIN dialogs put on their buttons.
#include <string>
#include <thread>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
class StagedHelpers : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        ASSERT_TRUE(ui.open(TQ_PATH_LIB_TQUI, &why)) << why;
    }
    static tqtest::StagedTQUI ui;
};
tqtest::StagedTQUI StagedHelpers::ui;
}  // namespace

TEST_F(StagedHelpers, RedrawEditAppendsAndRemovesCharacters)
{
    struct Step
    {
        const char* key;  // null: backspace
        const char* want;
    };
    struct Case
    {
        const char* start;
        int maxLength;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"", 32767, {{nullptr, ""}, {nullptr, ""}}},
        {"12", 32767, {{"a", "12a"}, {nullptr, "12"}, {nullptr, "1"}, {nullptr, ""}}},
        {"", 32767, {{" ", " "}, {"Z", " Z"}}},
        // UTF-8 keys; a character outside the BMP goes whole.
        {"x",
         32767,
         {{"\xC3\xA9", "x\xC3\xA9"},
          {"\xF0\x9F\x94\x91", "x\xC3\xA9\xF0\x9F\x94\x91"},
          {nullptr, "x\xC3\xA9"},
          {nullptr, "x"}}},
        // The field's own limit still holds.
        {"1234567", 8, {{"8", "12345678"}, {"9", "12345678"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.start);
        QWidget window;
        QLineEdit other(&window);
        QLineEdit edit(&window);
        edit.setMaxLength(c.maxLength);
        edit.setText(QString::fromUtf8(c.start));
        window.show();
        for (const Step& s : c.steps)
        {
            other.setFocus();
            ui.RedrawEdit(&edit, s.key);
            EXPECT_EQ(edit.text(), QString::fromUtf8(s.want)) << (s.key ? s.key : "(null)");
            EXPECT_EQ(window.focusWidget(), &edit);
        }
    }
}

TEST_F(StagedHelpers, RedrawEditIgnoresANullFieldAndOtherThreads)
{
    ui.RedrawEdit(nullptr, "a");
    ui.RedrawEdit(nullptr, nullptr);
    QLineEdit edit;
    edit.setText("12");
    std::thread worker([&] { ui.RedrawEdit(&edit, "3"); });
    worker.join();
    EXPECT_EQ(edit.text(), "12");
}

TEST_F(StagedHelpers, TheKeyboardIconIsInTheLibrary)
{
    QIcon icon(":/new/Icon/res/kbd.ico");
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 24, 32, 48})
    {
        SCOPED_TRACE(size);
        QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        // A picture, not a blank: transparent edges and keys lighter than the case.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        int light = 0, dark = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
            {
                const QRgb p = image.pixel(x, y);
                if (qAlpha(p) < 255)
                    continue;
                (qGray(p) > 200 ? light : dark) += 1;
            }
        EXPECT_GT(light, 0);
        EXPECT_GT(dark, light);
    }
}

int main(int argc, char** argv)
{
    return tqtest::runInQApplication(argc, argv);
}
