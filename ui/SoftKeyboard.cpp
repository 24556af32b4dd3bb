/*
 * Passes a soft key's character to the caller's callback and prepares a keyboard before it is
 * shown. init settles the default button and the position, then runs the subclass's deal and
 * drawing; inputChar needs nothing from that set-up but the callback stored beforehand.
 */
#include "SoftKeyboard.h"

#include <QRect>

#include "KeyboardHelpers.h"
#include "TQWipe.h"

namespace tqui
{
void SoftKeyboard::inputChar(char c)
{
    if (m_pfnKeyInput == nullptr)
        return;
    if (c == kBackspace)
    {
        m_pfnKeyInput(nullptr);
        return;
    }
    // A PIN character: gone from this buffer once the callback has it.
    char key[2] = {c, '\0'};
    m_pfnKeyInput(key);
    TQSecureWipe(key, sizeof key);
}

void SoftKeyboard::init()
{
    QPushButton* defaultKey = nullptr;
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->isDefault())
            defaultKey = b;
    keepReturnOffTheKeys(this, defaultKey);
    moveToRequestedPosition();
    // redrawUI labels the keys from the deal, so the deal comes first.
    reLoadData();
    redrawUI();
}

void SoftKeyboard::moveToRequestedPosition()
{
    // Both members are adjusted in place, so the move below uses the clamped values.
    modifyPosition(m_nPosX, m_nPosY, QRect(QPoint(0, 0), size()));
    move(m_nPosX, m_nPosY);
}

void SoftKeyboard::setToggleColour(QPushButton* key, bool on)
{
    key->setStyleSheet(on ? QStringLiteral("background-color: rgb(43, 93, 206)")
                          : QStringLiteral("background-color: rgb(227, 227, 227)"));
}

void keepReturnOffTheKeys(QWidget* window, QPushButton* defaultButton)
{
    for (QPushButton* b : window->findChildren<QPushButton*>())
    {
        b->setAutoDefault(false);
        b->setDefault(b == defaultButton);
    }
}

QString filterChar(char c)
{
    return c == '&' ? QStringLiteral("&&") : QString(QLatin1Char(c));
}
}  // namespace tqui
