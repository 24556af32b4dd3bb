/*
 * Takes a secret from typing to hand-over: setUpSecretField prepares the line edit, isPasteAct
 * lets an event filter recognise a paste, SecretText takes the text out as bytes, and
 * clearSecretField empties the edit. The field and SecretText can share one text buffer, so
 * clearing the field first leaves SecretText as its holder and lets the destructor overwrite it.
 */
#include "SecretField.h"

#include <algorithm>
#include <cstring>

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include "UIContext.h"

namespace tqui
{
namespace
{
const int kLongestPin = 259;
}  // namespace

void setUpSecretField(QLineEdit* field, QObject* filter, int maxLength)
{
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                               Qt::ImhNoPredictiveText);
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setMaxLength(maxLength);
    // Compiled once and shared by the fields; the validator is the field's child and goes with it.
    // setText bypasses a validator, so text set that way is caught only by isPrintableAscii.
    static const QRegularExpression printable(QStringLiteral("[\\x20-\\x7E]*"));
    field->setValidator(new QRegularExpressionValidator(printable, field));
    field->installEventFilter(filter);
}

bool isPasteAct(const QEvent* event)
{
    switch (event->type())
    {
        case QEvent::KeyPress:
            return static_cast<const QKeyEvent*>(event)->matches(QKeySequence::Paste);
        case QEvent::MouseButtonRelease:
            return static_cast<const QMouseEvent*>(event)->button() == Qt::MiddleButton;
        default:
            return false;
    }
}

int configuredPinLength(int builtIn)
{
    const unsigned int configured =
        configUInt("PIN", "MaxPinLen", static_cast<unsigned int>(builtIn));
    // An oversized value is not cut to the limit: 260 gives builtIn, 259 is kept.
    return configured == 0 || configured > kLongestPin ? builtIn : static_cast<int>(configured);
}

void clearSecretField(QLineEdit* field)
{
    // setText starts a new history; clear() would record the removed text.
    field->setText(QString());
}

SecretText::SecretText(const QLineEdit* field) : m_text(field->text())
{
    m_bytes = m_text.toLatin1();
}

SecretText::~SecretText()
{
    std::memset(m_bytes.data(), 0, static_cast<size_t>(m_bytes.size()));
    // Overwritten only when no field shares it any more; otherwise the field
    // still holds the same text and is cleared on its own.
    if (m_text.isDetached())
        std::fill(m_text.begin(), m_text.end(), QChar(0));
}

bool SecretText::isPrintableAscii() const
{
    // Also true for empty text, so a caller that needs at least one character must check that
    // itself.
    return std::all_of(m_text.begin(), m_text.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7E; });
}
}  // namespace tqui
