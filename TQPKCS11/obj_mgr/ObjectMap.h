// Object handles: a counter that starts at 1 and never goes back, so no
// handle is given out twice in a process, and the map from handles to
// objects (an object has at most one handle at a time).
#ifndef TQ_P11_OBJECT_MAP_H
#define TQ_P11_OBJECT_MAP_H

#include "object/P11Object.h"

// The object's handle, a new one when it has none; CKR_HOST_MEMORY when the
// entry cannot be made.
CK_RV object_map_add(p11_object* obj, CK_OBJECT_HANDLE* handle);

// The object of a handle, or null.
p11_object* object_map_find(CK_OBJECT_HANDLE handle);

// The handle of an object, when it has one.
bool object_map_handle_of(const p11_object* obj, CK_OBJECT_HANDLE* handle);

// Removes the entry of a handle or of an object; true when one was removed.
bool object_map_remove_handle(CK_OBJECT_HANDLE handle);
bool object_map_remove_object(const p11_object* obj);

// Removes the entries of the objects for which pred answers true.
void object_map_remove_if(bool (*pred)(const p11_object* obj, const void* ctx), const void* ctx);

// The handles of token objects that stood for a pair or certificate on the
// key and went (dropped once the key no longer held their thing, or
// destroyed): an operation begun with one answers that its key handle is no
// longer valid (the frame: P11Frame::keyStillHeld). The last 4096 are kept.
void object_map_note_left(const p11_object* obj);
bool object_map_left(CK_OBJECT_HANDLE handle);

// The handle the next entry will take.
CK_OBJECT_HANDLE object_map_next_handle();
// C_Finalize: an empty map gives its memory back (the map itself lives on,
// with its counter).
void object_map_release();

#endif
