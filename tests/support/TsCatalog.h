// Reads a Qt translation source file (.ts) for tests: the texts the
// translators wrote, independent of lrelease and QTranslator.
#ifndef TQ_TS_CATALOG_H
#define TQ_TS_CATALOG_H

#include <map>
#include <ostream>
#include <string>
#include <utility>

#include <QFile>
#include <QString>
#include <QXmlStreamReader>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tqtest
{
struct TsMessage
{
    QString translation;
    QString type;  // empty for a finished entry, else "unfinished", "vanished", ...
};

struct TsCatalog
{
    QString language;  // the file's language attribute
    // (context, source) -> message
    std::map<std::pair<QString, QString>, TsMessage> messages;
    QString error;  // empty when the file was read whole

    const TsMessage* find(const QString& context, const QString& source) const
    {
        auto it = messages.find({context, source});
        return it == messages.end() ? nullptr : &it->second;
    }
};

inline TsCatalog readTsFile(const std::string& path)
{
    TsCatalog catalog;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
    {
        catalog.error = "cannot open " + QString::fromStdString(path);
        return catalog;
    }
    QXmlStreamReader xml(&file);
    QString context, source;
    while (!xml.atEnd())
    {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QStringRef name = xml.name();
        if (name == QLatin1String("TS"))
            catalog.language = xml.attributes().value("language").toString();
        else if (name == QLatin1String("name"))
            context = xml.readElementText();
        else if (name == QLatin1String("source"))
            source = xml.readElementText();
        else if (name == QLatin1String("translation"))
        {
            TsMessage m;
            m.type = xml.attributes().value("type").toString();
            m.translation = xml.readElementText();
            catalog.messages[{context, source}] = m;
        }
    }
    if (xml.hasError())
        catalog.error = xml.errorString();
    return catalog;
}
}  // namespace tqtest

#endif
