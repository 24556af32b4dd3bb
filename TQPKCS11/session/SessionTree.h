// The session handles: a binary tree whose node index is the handle. Index n
// names the node reached from the top (index 1) by the bits of n below its
// highest set bit, lowest first (0 child 0, 1 child 1). Freed nodes stay in
// the tree on a free list and are given out again, the last freed first.
#ifndef TQ_P11_SESSION_TREE_H
#define TQ_P11_SESSION_TREE_H

#include "TQPkcs11.h"

struct tree_node
{
    tree_node* child[2];
    tree_node* parent;
    CK_ULONG flags;  // bit 0: freed
    void* value;     // while freed, the next node of the free list
};

struct btree
{
    tree_node* free_list;
    tree_node* top;
    CK_ULONG size;        // the highest index given out
    CK_ULONG free_count;  // freed nodes
};

// The node of an index, or null (0, beyond the size, freed).
tree_node* bt_get_node(btree* t, CK_ULONG index);
void* bt_get_node_value(btree* t, CK_ULONG index);
// The index of a new node holding value; 0 when no node can be allocated.
CK_ULONG bt_node_add(btree* t, void* value);
// Frees a live node (freeValue called on its value when given).
void bt_node_free(btree* t, CK_ULONG index, void (*freeValue)(void*));
bool bt_is_empty(const btree* t);
CK_ULONG bt_nodes_in_use(const btree* t);
// Calls routine(value, index, data) for every live node, index 1 upward; the
// size is read anew after each call.
void bt_for_each_node(btree* t, void (*routine)(void* value, CK_ULONG index, void* data),
                      void* data);
// Frees every node, highest index first (freeValue on each live value).
void bt_destroy(btree* t, void (*freeValue)(void*));

#endif
