// Doubly linked lists of the provider: templates, the object lists. A list is
// its head pointer (null when empty); the list owns its nodes, never their
// data, so removing a node frees the node only.
#ifndef TQ_P11_DL_LIST_H
#define TQ_P11_DL_LIST_H

struct dl_node
{
    dl_node* next;
    dl_node* prev;
    void* data;
};

// Insertions change *head only when they succeed: a node that cannot be
// allocated answers false and leaves the list as it was, so that no caller
// can lose a list by storing a failed answer as its head. Null data is not
// inserted (true, list unchanged).
bool dlist_add_as_first(dl_node** head, void* data);
bool dlist_add_as_last(dl_node** head, void* data);

// Unlinks and frees the node; the new head. A node not in the list changes
// nothing; a null head or node answers null.
dl_node* dlist_remove_node(dl_node* head, dl_node* node);

// The first node whose data pointer is data, or null.
dl_node* dlist_find(dl_node* head, const void* data);

unsigned long dlist_length(const dl_node* head);

// Frees every node (not the data); *head becomes null.
void dlist_purge(dl_node** head);

#endif
