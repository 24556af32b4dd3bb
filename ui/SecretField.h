// What every PIN, unlock-code and password field of the dialogs shares:
// masked, printable ASCII only, no context menu, paste kept out, and its
// text handed to a callback as bytes that are wiped afterwards.
#ifndef TQ_UI_SECRET_FIELD_H
#define TQ_UI_SECRET_FIELD_H

#include <QByteArray>
#include <QString>

QT_BEGIN_NAMESPACE
class QEvent;
class QLineEdit;
class QObject;
QT_END_NAMESPACE

namespace tqui
{
// Password echo, input-method hints 0x47, no context menu, at most maxLength
// characters, typed characters outside 0x20-0x7E refused; filter is
// installed as the field's event filter (see isPasteAct).
void setUpSecretField(QLineEdit* field, QObject* filter, int maxLength);

// A key press of the platform's Paste sequence or a release of the middle
// button: the acts that would paste into a line edit.
bool isPasteAct(const QEvent* event);

// [PIN] MaxPinLen of Config.ini; 0 or more than 259 gives builtIn.
int configuredPinLength(int builtIn);

// Empties the field and drops its undo history, which holds what was typed.
void clearSecretField(QLineEdit* field);

// One field's text as the callback gets it: NUL-terminated Latin-1 bytes,
// which for printable ASCII are the characters themselves. The bytes and the
// copy of the text are overwritten when it goes.
class SecretText
{
public:
    explicit SecretText(const QLineEdit* field);
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    // Only printable ASCII: other characters have no one Latin-1 byte that
    // the key and the flows would read alike.
    bool isPrintableAscii() const;
    char* bytes() { return m_bytes.data(); }

private:
    QString m_text;
    QByteArray m_bytes;
};
}  // namespace tqui

#endif
