// The flattened object form and its restore, bounded by the buffer's length.
#include <cstdlib>
#include <cstring>

#include "object/P11Object.h"

namespace
{
const CK_ULONG kWord = sizeof(CK_ULONG);
// An object's header holds class, record count and name; a record's holds type, a zero word and
// the value's length. Words have the machine's own size and byte order, so a buffer reads back
// only where both are the same.
const CK_ULONG kHeader = 3 * kWord;

void putWord(CK_BYTE* p, CK_ULONG v)
{
    // Copied bytewise because words need not be aligned: after a one-byte value the next record
    // starts at an odd offset.
    memcpy(p, &v, kWord);
}

CK_ULONG getWord(const CK_BYTE* p)
{
    CK_ULONG v;
    memcpy(&v, p, kWord);
    return v;
}
}  // namespace

CK_RV template_flatten(const attr_template* t, CK_BYTE* out)
{
    if (t == nullptr || out == nullptr)
        return CKR_FUNCTION_FAILED;
    // out must have room for template_get_compressed_size bytes; no bound is checked here.
    CK_BYTE* p = out;
    for (dl_node* n = t->head; n != nullptr; n = n->next)
    {
        const attr_entry* e = static_cast<const attr_entry*>(n->data);
        bool integer = attribute_is_integer(e->type) && e->ulValueLen > 0;
        CK_ULONG len = integer ? kWord : e->ulValueLen;
        putWord(p, e->type);
        putWord(p + kWord, 0);
        putWord(p + 2 * kWord, len);
        p += kHeader;
        if (integer)
        {
            // Held as 8 bytes; anything shorter is widened with zeros.
            memset(p, 0, kWord);
            memcpy(p, e->pValue, e->ulValueLen < kWord ? e->ulValueLen : kWord);
        }
        else if (len > 0)
            memcpy(p, e->pValue, len);
        p += len;
    }
    return CKR_OK;
}

CK_RV object_flatten(const p11_object* obj, CK_BYTE** data, CK_ULONG* len)
{
    if (obj == nullptr || data == nullptr || len == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_ULONG size = kHeader + template_get_compressed_size(obj->tmpl);
    CK_BYTE* buf = static_cast<CK_BYTE*>(calloc(1, size));
    if (buf == nullptr)
        return CKR_HOST_MEMORY;
    putWord(buf, obj->obj_class);
    putWord(buf + kWord, template_get_count(obj->tmpl));
    memcpy(buf + 2 * kWord, obj->name, sizeof obj->name);
    // An object without a template becomes a bare header with a count of 0, and is restored with
    // an empty template, not a null one.
    CK_RV rv = obj->tmpl != nullptr ? template_flatten(obj->tmpl, buf + kHeader) : CKR_OK;
    if (rv != CKR_OK)
    {
        free(buf);
        return rv;
    }
    *data = buf;
    *len = size;
    return CKR_OK;
}

CK_RV template_unflatten_withSize(attr_template** tmpl, const CK_BYTE* records, CK_ULONG count,
                                  CK_ULONG len)
{
    if (tmpl == nullptr || (records == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    attr_template* t = template_new();
    if (t == nullptr)
        return CKR_HOST_MEMORY;
    CK_ULONG at = 0;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count && rv == CKR_OK; ++i)
    {
        // at never passes len, so the subtraction cannot wrap. A count larger than the buffer
        // holds ends here; bytes left after the last record are ignored.
        if (len - at < kHeader)
        {
            rv = CKR_FUNCTION_FAILED;
            break;
        }
        CK_ATTRIBUTE_TYPE type = getWord(records + at);
        CK_ULONG vlen = getWord(records + at + 2 * kWord);
        at += kHeader;
        // vlen is compared with what is left, as at + vlen could wrap for a huge vlen. An integer
        // must have the 0 or 8 bytes that template_flatten writes.
        if (vlen > len - at ||
            (attribute_is_integer(type) && vlen != 0 && vlen != sizeof(CK_ULONG)))
        {
            rv = CKR_FUNCTION_FAILED;
            break;
        }
        // Each entry goes in at the head, so records A, B, C come back as C, B, A, and of two
        // records of one type the later one stays.
        rv = template_set_value(t, type, records + at, vlen);
        at += vlen;
    }
    if (rv != CKR_OK)
    {
        template_free(t);
        return rv;
    }
    *tmpl = t;
    return CKR_OK;
}

CK_RV object_restore_withSize(const CK_BYTE* data, CK_ULONG len, p11_object** obj, CK_BBOOL replace)
{
    if (data == nullptr || obj == nullptr || (replace && *obj == nullptr) || len < kHeader)
        return CKR_FUNCTION_FAILED;
    // The template is built in full first, so a bad buffer leaves the object to be replaced as it
    // was.
    attr_template* t = nullptr;
    CK_RV rv =
        template_unflatten_withSize(&t, data + kHeader, getWord(data + kWord), len - kHeader);
    if (rv != CKR_OK)
        return rv;
    p11_object* o = replace ? *obj : static_cast<p11_object*>(malloc(sizeof(p11_object)));
    if (o == nullptr)
    {
        template_free(t);
        return CKR_HOST_MEMORY;
    }
    if (replace)
        template_free(o->tmpl);
    // The old template has to be freed before this clears its pointer. With replace the object
    // keeps its address, but any field other than class, name and template ends up zero.
    memset(o, 0, sizeof *o);
    o->obj_class = getWord(data);
    memcpy(o->name, data + 2 * kWord, sizeof o->name);
    o->tmpl = t;
    *obj = o;
    return CKR_OK;
}
