/*
 * Shows message boxes through the bound library function: DisplayNotice adds the fixed title and
 * calls DisplayMsg, which turns both keys into bounded UTF-8 buffers.
 */
#include "DisplayMsg.h"

#include <cstring>

#include <QByteArray>

#include "LoadTQUIExtend.h"

namespace
{
const int kKeyLen = 260;

// At most kKeyLen - 1 bytes and a NUL; a cut never splits a UTF-8 sequence.
void keyText(const QString* key, char* out)
{
    out[0] = '\0';
    if (key == nullptr)
        return;
    const QByteArray bytes = key->toUtf8();
    int n = bytes.size() < kKeyLen - 1 ? bytes.size() : kKeyLen - 1;
    // Steps back over continuation bytes (10xxxxxx) to the start of a character: if one fills
    // bytes 257 to 259, n goes from 259 to 257.
    while (n > 0 && n < bytes.size() && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80)
        --n;
    memcpy(out, bytes.constData(), static_cast<size_t>(n));
    out[n] = '\0';
}
}  // namespace

void DisplayMsg(QString* textKey, QString* titleKey, unsigned int type, short topmost)
{
    if (fn_TQUIEx_MessageBox == nullptr)
        return;
    char text[kKeyLen];
    char title[kKeyLen];
    keyText(textKey, text);
    keyText(titleKey, title);
    fn_TQUIEx_MessageBox(text, title, type, static_cast<unsigned long>(topmost));
}

void DisplayNotice(const char* textKey, unsigned int type)
{
    QString text = QString::fromLatin1(textKey);
    QString title = QStringLiteral(TQ_MSG_TITLE_NOTICE);
    DisplayMsg(&text, &title, type, 0);
}
