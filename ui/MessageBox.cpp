/*
 * Shows a translated QMessageBox described by a type word and reports which kind of button ended
 * it. showMessageBox gives runModal three steps: one loads the translation and creates the box,
 * one fills in texts, icon and buttons, and one turns the clicked button's role into the result.
 * The low byte of type is split between two lookups, so 0x24 gives the question icon with Yes and
 * No.
 */
#include "MessageBox.h"

#include <optional>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "UIContext.h"

namespace tqui
{
namespace
{
struct Button
{
    // A translation key, looked up when the button is added, not the caption itself.
    const char* key;
    QMessageBox::ButtonRole role;
};

struct ButtonSet
{
    Button buttons[3];
    int count;
    int defaultButton;  // index, or -1 for none
};

const QMessageBox::ButtonRole kAccept = QMessageBox::AcceptRole;
const QMessageBox::ButtonRole kReject = QMessageBox::RejectRole;

// By type & 0x0F; 6 to 15 take the first set. "Rerty" is the retry key.
const ButtonSet kButtonSets[] = {
    {{{"Ok", kAccept}}, 1, -1},
    {{{"Ok", kAccept}, {"Cancel", kReject}}, 2, 0},
    {{{"Abort", kReject}, {"Rerty", kAccept}, {"Ignore", kAccept}}, 3, 2},
    {{{"Yes", QMessageBox::YesRole}, {"No", QMessageBox::NoRole}, {"Cancel", kReject}}, 3, 0},
    {{{"Yes", QMessageBox::YesRole}, {"No", QMessageBox::NoRole}}, 2, 0},
    {{{"Rerty", kAccept}, {"Cancel", kReject}}, 2, 1},
};

QMessageBox::Icon iconOf(unsigned int type)
{
    // Values with no case of their own, 0 and 0x30 among them, get the warning icon.
    switch (type & 0xF0)
    {
        case 0x10:
            return QMessageBox::Critical;
        case 0x20:
            return QMessageBox::Question;
        case 0x40:
            return QMessageBox::Information;
        default:
            return QMessageBox::Warning;
    }
}

const ButtonSet& buttonsOf(unsigned int type)
{
    const unsigned int set = type & 0x0F;
    return set < sizeof kButtonSets / sizeof kButtonSets[0] ? kButtonSets[set] : kButtonSets[0];
}

unsigned long resultOf(QMessageBox::ButtonRole role)
{
    // The result follows the role and not the caption, so Ok, retry and Ignore all give 1, while
    // Cancel and Abort give 2.
    switch (role)
    {
        case QMessageBox::RejectRole:
            return 2;
        case QMessageBox::YesRole:
            return 6;
        case QMessageBox::NoRole:
            return 7;
        default:
            return 1;
    }
}

QString keyText(const char* key)
{
    return key ? QString::fromUtf8(key) : QString();
}
}  // namespace

unsigned long showMessageBox(const char* text, const char* caption, unsigned int type,
                             short topMost)
{
    const EntryCodes codes = {TQ_ERROR_INVALID_ARG, 1, TQ_ERROR_GENERAL};
    // Installed for the whole call and removed after the box is gone.
    std::optional<tqlang::ScopedTranslation> translation;
    return runModal<QMessageBox>(
        codes, true,
        [&]
        {
            // The translation goes into the outer variable rather than a local one, because the
            // next step still calls translateKey after this one has returned.
            char fileName[MAX_PATH] = {0};
            currentLanguageFile(fileName);
            translation.emplace(fileName);
            return new QMessageBox();
        },
        [&](QMessageBox& box)
        {
            const QString title = keyText(caption);
            const QString body = keyText(text);
            // An empty string skips the lookup and stays empty.
            box.setWindowTitle(title.isEmpty() ? title : tqlang::translateKey(title));
            box.setText(body.isEmpty() ? body : tqlang::translateKey(body));
            if (topMost != 0)
            {
                moveFromDesktopCentre(box, 180, -100);
                box.setWindowFlags(Qt::WindowStaysOnTopHint);
            }
            box.setIcon(iconOf(type));
            const ButtonSet& set = buttonsOf(type);
            for (int i = 0; i < set.count; ++i)
            {
                QPushButton* button =
                    box.addButton(tqlang::translateKey(set.buttons[i].key), set.buttons[i].role);
                // A default of -1 matches no index, so for the set with Ok alone no default button
                // is set here.
                if (i == set.defaultButton)
                    box.setDefaultButton(button);
            }
        },
        [](QMessageBox& box, int) { return resultOf(box.buttonRole(box.clickedButton())); });
}
}  // namespace tqui
