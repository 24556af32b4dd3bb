/*
 * Keeps doubly linked lists as bare malloc nodes, each holding a caller's pointer that is compared
 * by address and never dereferenced. Both insertions get their node from newNode and link it only
 * once it exists, so a failed allocation leaves the chain intact. Removal returns the head that
 * the caller must store in place of its old one.
 */
#include "util/DlList.h"

#include <cstdlib>

namespace
{
dl_node* newNode(void* data)
{
    dl_node* n = static_cast<dl_node*>(malloc(sizeof(dl_node)));
    if (n != nullptr)
    {
        n->next = nullptr;
        n->prev = nullptr;
        n->data = data;
    }
    return n;
}
}  // namespace

bool dlist_add_as_first(dl_node** head, void* data)
{
    if (head == nullptr || data == nullptr)
        return head != nullptr;
    dl_node* n = newNode(data);
    if (n == nullptr)
        return false;
    n->next = *head;
    if (*head != nullptr)
        (*head)->prev = n;
    *head = n;
    return true;
}

bool dlist_add_as_last(dl_node** head, void* data)
{
    if (head == nullptr || data == nullptr)
        return head != nullptr;
    dl_node* n = newNode(data);
    if (n == nullptr)
        return false;
    if (*head == nullptr)
    {
        *head = n;
        return true;
    }
    // No tail pointer is kept, so each append walks the whole chain.
    dl_node* last = *head;
    while (last->next != nullptr)
        last = last->next;
    last->next = n;
    n->prev = last;
    return true;
}

dl_node* dlist_remove_node(dl_node* head, dl_node* node)
{
    if (head == nullptr || node == nullptr)
        return nullptr;
    // The node is looked up by address before its fields are read, so a pointer from elsewhere is
    // not dereferenced.
    dl_node* n = head;
    while (n != nullptr && n != node)
        n = n->next;
    if (n == nullptr)
        return head;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    // Worked out before the free, because node->next cannot be read afterwards.
    dl_node* newHead = node == head ? node->next : head;
    free(node);
    return newHead;
}

dl_node* dlist_find(dl_node* head, const void* data)
{
    for (dl_node* n = head; n != nullptr; n = n->next)
        if (n->data == data)
            return n;
    return nullptr;
}

unsigned long dlist_length(const dl_node* head)
{
    unsigned long count = 0;
    for (const dl_node* n = head; n != nullptr; n = n->next)
        ++count;
    return count;
}

void dlist_purge(dl_node** head)
{
    if (head == nullptr)
        return;
    dl_node* n = *head;
    while (n != nullptr)
    {
        // Saved first, since n is gone after free.
        dl_node* next = n->next;
        free(n);
        n = next;
    }
    *head = nullptr;
}
