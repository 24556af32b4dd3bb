// Whether a window's form fits as the server draws it: every text inside its
// widget, every widget inside its parent, and no text running into a
// neighbour. Measured with the fonts the window draws with, so it means
// something on the X server of the test (the offscreen platform has others).
#ifndef TQ_UI_FIT_CHECK_H
#define TQ_UI_FIT_CHECK_H

#include <algorithm>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QWidget>

namespace tqtest
{
struct FitReport
{
    QStringList measured;  // one line per text: what it needs of its room
    QStringList faults;    // empty when the form fits
};

namespace fitdetail
{
// The widgets of the form: named, shown, and not the toolkit's own parts.
inline bool isFormWidget(const QWidget* w)
{
    return w->isVisible() && !w->objectName().isEmpty() &&
           !w->objectName().startsWith(QLatin1String("qt_"));
}

inline QString text(const QWidget* w)
{
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    return QString();
}

// Where a label draws its text, in its parent's coordinates: its contents
// less margin and indent, the text's advance aligned there as the label
// aligns it (so that two texts that touch count as meeting).
inline QRect labelInk(const QLabel* label)
{
    QRect room = label->contentsRect();
    const int m = label->margin();
    room.adjust(m, m, -m, -m);
    const QFontMetrics fm = label->fontMetrics();
    // A plain text label aligns by its text's direction, not its layout's.
    const Qt::Alignment align = QStyle::visualAlignment(
        label->text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight, label->alignment());
    int indent = label->indent();
    if (indent < 0 && label->frameWidth() > 0)
        indent = fm.horizontalAdvance(QLatin1Char('x')) / 2;
    if (indent > 0)
    {
        if (align & Qt::AlignLeft)
            room.setLeft(room.left() + indent);
        if (align & Qt::AlignRight)
            room.setRight(room.right() - indent);
        if (align & Qt::AlignTop)
            room.setTop(room.top() + indent);
        if (align & Qt::AlignBottom)
            room.setBottom(room.bottom() - indent);
    }
    const int flags = static_cast<int>(align) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    QRect ink = fm.boundingRect(room, flags, label->text());
    if (!label->wordWrap())
    {
        // One line: the font's line box may be taller than the label, but its
        // leading holds no ink; only its width counts.
        ink.setTop(std::max(ink.top(), room.top()));
        ink.setBottom(std::min(ink.bottom(), room.bottom()));
    }
    return ink.translated(label->pos());
}

// What a widget covers of its parent: a label its text, anything else its
// whole box; empty for a label without text.
inline QRect covered(const QWidget* w)
{
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->text().isEmpty() ? QRect() : labelInk(label);
    return w->geometry();
}

inline QString describe(const QRect& r)
{
    return QString("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}
}  // namespace fitdetail

inline FitReport checkFit(const QWidget* window)
{
    using namespace fitdetail;
    FitReport report;
    QList<const QWidget*> all{window};
    for (const QWidget* w : window->findChildren<QWidget*>())
        if (isFormWidget(w))
            all << w;
    for (int i = 0; i < all.size(); ++i)
    {
        const QWidget* w = all[i];
        const QString name = w->objectName();
        const QString t = text(w);
        if (w != window && !t.isEmpty())
        {
            const QRect room = w->contentsRect();
            const QFontMetrics fm = w->fontMetrics();
            bool fits = true;
            QString measure;
            if (auto* label = qobject_cast<const QLabel*>(w))
            {
                const QRect ink = labelInk(label).translated(-label->pos());
                fits = room.contains(ink);
                measure = QString("%1 x %2 of %3 x %4 px")
                              .arg(ink.width())
                              .arg(ink.height())
                              .arg(room.width())
                              .arg(room.height());
            }
            else
            {
                // A button's frame takes a few pixels on each side.
                const int need = fm.horizontalAdvance(t) + 8;
                fits = need <= room.width();
                measure = QString("%1 of %2 px wide").arg(need).arg(room.width());
            }
            report.measured << QString("%1 \"%2\": %3").arg(name, t, measure);
            if (!fits)
                report.faults << QString("%1 \"%2\" does not fit: %3").arg(name, t, measure);
        }
        // Inside the parent, and clear of every later sibling.
        const QRect mine = covered(w);
        if (w == window || mine.isEmpty())
            continue;
        const QWidget* parent = w->parentWidget();
        if (!parent->rect().contains(mine))
            report.faults << QString("%1 %2 leaves %3 (%4 x %5)")
                                 .arg(name, describe(mine), parent->objectName())
                                 .arg(parent->width())
                                 .arg(parent->height());
        for (int j = i + 1; j < all.size(); ++j)
        {
            const QWidget* other = all[j];
            if (other->parentWidget() != parent)
                continue;
            const QRect theirs = covered(other);
            if (!theirs.isEmpty() && mine.intersects(theirs))
                report.faults << QString("%1 %2 runs into %3 %4")
                                     .arg(name, describe(mine), other->objectName(),
                                          describe(theirs));
        }
    }
    return report;
}
}  // namespace tqtest

#endif
