// Every text a window shows, with the widget whose font draws it: labels,
// buttons, group titles, tab titles, box items, the status line, tables
// with their headers, text fields and browsers, list items and tree items
// with the tree's header. The window tests check that a font draws each.
#ifndef TQ_MANAGER_SHOWN_TEXTS_H
#define TQ_MANAGER_SHOWN_TEXTS_H

#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>

namespace mtest
{
inline std::vector<std::pair<QString, QWidget*>> shownTexts(QWidget* top)
{
    std::vector<std::pair<QString, QWidget*>> out;
    for (QWidget* w : top->findChildren<QWidget*>())
    {
        if (!w->isVisibleTo(top))
            continue;
        if (auto* l = qobject_cast<QLabel*>(w))
            out.push_back({l->text(), l});
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            out.push_back({b->text(), b});
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            out.push_back({g->title(), g});
        else if (auto* t = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < t->count(); ++i)
                out.push_back({t->tabText(i), t});
        else if (auto* c = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < c->count(); ++i)
                out.push_back({c->itemText(i), c});
        else if (auto* s = qobject_cast<QStatusBar*>(w))
            out.push_back({s->currentMessage(), s});
        else if (auto* table = qobject_cast<QTableWidget*>(w))
        {
            for (int c = 0; c < table->columnCount(); ++c)
                if (QTableWidgetItem* h = table->horizontalHeaderItem(c))
                    out.push_back({h->text(), table});
            for (int r = 0; r < table->rowCount(); ++r)
                for (int c = 0; c < table->columnCount(); ++c)
                    if (QTableWidgetItem* item = table->item(r, c))
                        out.push_back({item->text(), table});
        }
        else if (auto* e = qobject_cast<QTextEdit*>(w))
            out.push_back({e->toPlainText(), e});
        else if (auto* list = qobject_cast<QListWidget*>(w))
            for (int i = 0; i < list->count(); ++i)
                out.push_back({list->item(i)->text(), list});
        else if (auto* tree = qobject_cast<QTreeWidget*>(w))
        {
            out.push_back({tree->headerItem()->text(0), tree});
            for (QTreeWidgetItemIterator it(tree); *it; ++it)
                out.push_back({(*it)->text(0), tree});
        }
    }
    return out;
}
}  // namespace mtest

#endif
