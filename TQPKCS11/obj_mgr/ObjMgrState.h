// The object manager's lists, shared by its files.
#ifndef TQ_P11_OBJ_MGR_STATE_H
#define TQ_P11_OBJ_MGR_STATE_H

#include "obj_mgr/ObjMgr.h"
#include "util/DlList.h"

extern dl_node* sess_obj_list;
extern dl_node* publ_token_obj_list;
extern dl_node* priv_token_obj_list;

// The list that holds (or will hold) the object.
dl_node** object_mgr_list_of(const p11_object* obj);

// Takes the object off its list, removes its handle and frees it.
void object_mgr_drop(p11_object* obj);

#endif
