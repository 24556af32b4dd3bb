/*
 * Hands out integer handles for opaque pointers, finds the pointers again and takes the handles
 * back. bt_node_add reuses a freed node when there is one and otherwise appends index size + 1, so
 * the tree has no gaps and a parent's index is lower than its child's. A freed node keeps its
 * place and its value field becomes the free-list link; node memory is released only in
 * bt_destroy. The functions take no lock of their own.
 */
#include "SessionTree.h"

#include <cstdlib>

namespace
{
// Walks down from the top by the bits of index below its highest set bit.
// With make, the missing last node is created under its parent.
tree_node* walk(btree* t, CK_ULONG index, bool make)
{
    if (index == 0 || t->top == nullptr)
        return nullptr;
    int high = 63;
    while (((index >> high) & 1) == 0)
        --high;
    tree_node* node = t->top;
    for (int bit = 0; bit < high; ++bit)
    {
        int side = static_cast<int>((index >> bit) & 1);
        tree_node* next = node->child[side];
        if (next == nullptr)
        {
            // Only the last step may create: indexes are appended in order, so the parent is
            // already there. For 6 (binary 110) the path is child 0, then child 1, and the parent
            // is index 2.
            if (!make || bit != high - 1)
                return nullptr;
            next = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
            if (next == nullptr)
                return nullptr;
            next->parent = node;
            node->child[side] = next;
        }
        node = next;
    }
    return node;
}

// Rebuilds the index by climbing to the top, since a node does not store it. For node 6 the climb
// meets side 1, then side 0, so bits is 01 and depth 2; reversed that is 10, and the leading 1
// makes it 110.
CK_ULONG indexOf(const tree_node* node)
{
    CK_ULONG index = 1;
    int depth = 0;
    CK_ULONG bits = 0;
    for (; node->parent != nullptr; node = node->parent, ++depth)
        if (node->parent->child[1] == node)
            bits |= CK_ULONG(1) << depth;
    // The path's bits read from the top are the lowest bits of the index.
    CK_ULONG reversed = 0;
    for (int i = 0; i < depth; ++i)
        if ((bits >> i) & 1)
            reversed |= CK_ULONG(1) << (depth - 1 - i);
    index = (index << depth) | reversed;
    return index;
}
}  // namespace

tree_node* bt_get_node(btree* t, CK_ULONG index)
{
    if (index == 0 || index > t->size)
        return nullptr;
    tree_node* node = walk(t, index, false);
    return node != nullptr && (node->flags & 1) == 0 ? node : nullptr;
}

void* bt_get_node_value(btree* t, CK_ULONG index)
{
    tree_node* node = bt_get_node(t, index);
    return node != nullptr ? node->value : nullptr;
}

CK_ULONG bt_node_add(btree* t, void* value)
{
    if (t->free_list != nullptr)
    {
        tree_node* node = t->free_list;
        t->free_list = static_cast<tree_node*>(node->value);
        node->flags &= ~CK_ULONG(1);
        node->value = value;
        --t->free_count;
        return indexOf(node);
    }
    if (t->top == nullptr)
    {
        tree_node* top = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
        if (top == nullptr)
            return 0;
        top->value = value;
        t->top = top;
        t->size = 1;
        return 1;
    }
    CK_ULONG index = t->size + 1;
    tree_node* node = walk(t, index, true);
    if (node == nullptr)
        return 0;
    node->value = value;
    t->size = index;
    return index;
}

void bt_node_free(btree* t, CK_ULONG index, void (*freeValue)(void*))
{
    tree_node* node = bt_get_node(t, index);
    if (node == nullptr)
        return;
    // The value must be released before its field is overwritten with the free-list link.
    if (freeValue != nullptr)
        freeValue(node->value);
    node->flags |= 1;
    node->value = t->free_list;
    t->free_list = node;
    ++t->free_count;
}

bool bt_is_empty(const btree* t)
{
    return t->size == t->free_count;
}

CK_ULONG bt_nodes_in_use(const btree* t)
{
    return t->size - t->free_count;
}

void bt_for_each_node(btree* t, void (*routine)(void* value, CK_ULONG index, void* data),
                      void* data)
{
    for (CK_ULONG i = 1; i <= t->size; ++i)
    {
        tree_node* node = bt_get_node(t, i);
        if (node != nullptr)
            routine(node->value, i, data);
    }
}

void bt_destroy(btree* t, void (*freeValue)(void*))
{
    // Going downward, a node has lost its children by the time it is freed. walk is used rather
    // than bt_get_node because freed nodes must be released too.
    for (CK_ULONG i = t->size; i >= 1; --i)
    {
        tree_node* node = walk(t, i, false);
        if (node == nullptr)
            continue;
        if ((node->flags & 1) == 0 && freeValue != nullptr)
            freeValue(node->value);
        if (node->parent != nullptr)
            node->parent->child[node->parent->child[1] == node ? 1 : 0] = nullptr;
        free(node);
    }
    t->free_list = nullptr;
    t->top = nullptr;
    t->size = 0;
    t->free_count = 0;
}
