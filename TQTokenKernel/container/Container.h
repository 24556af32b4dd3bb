// A key container as the kernel holds it (handle kind 1): the device it
// belongs to, the index of its record in card file 0003, how often callers
// have opened it, and the record's fields, numbers as 64-bit values with -1
// for none. The record on the key is the truth; the object is re-read from it.
#ifndef TQ_CONTAINER_H
#define TQ_CONTAINER_H

#include <stdint.h>

#include <string>

#include "container/ContainerRecord.h"
#include "core/KernelHandle.h"

class CTQDevice;

#define TQ_CONTAINER_NONE (-1LL)

class Container : public TQHandleObject
{
public:
    // A new object: type 8, status and indexes -1, attribute word 0x2A1F0000.
    Container();
    // An object for a name on a device, to be opened (type 8) or created
    // (the given type, status 1).
    Container(CTQDevice* device, const std::string& name, unsigned long type, bool forCreation);

    // Fills the object from its record and counts one open: the record of
    // its index when that still holds its name, else the first record of the
    // table with its name. 0, 0x10000007, 0x10000408, 0x10000603, or the read's code.
    unsigned long OpenContainer();
    // One open fewer; at the last one the object forgets its device and
    // record and is reset. 0 or 0x10000007.
    unsigned long CloseContainer();
    // Writes the object into the first free record. 0, 0x10000007,
    // 0x10000605, or the table read's or the write's code.
    unsigned long CreateContainer();
    // Writes the object back into its record.
    unsigned long UpdateContainer();
    // Frees the record and clears the object-info records of its key pairs.
    unsigned long DeleteContainer();

    // count records from record first; a null out reads nothing.
    static unsigned long GetContianerInKey(CTQDevice* device, unsigned long first,
                                           unsigned long count, unsigned char* out,
                                           unsigned long* len);
    // Drops a key-pair index from the first record in use (in record order)
    // that holds it as signature or exchange index; a record left with
    // neither is freed (attribute word kept). 0 when the record was written
    // back, 0x10000408, 0x10000603 (nothing changed), or the write's code.
    static unsigned long DropKeyIndex(CTQDevice* device, unsigned long keyIndex);

    // The record the object stands for, and the object's fields from a record.
    ContainerRecord Record() const;
    void Take(const ContainerRecord& record, int64_t index);

    CTQDevice* m_pDevice = nullptr;
    int64_t m_lIndex = TQ_CONTAINER_NONE;
    unsigned long m_ulOpenCount = 0;
    std::string m_szContainerName;
    int64_t m_dwContainerType = TQ_CONTAINER_TYPE_NONE;
    int64_t m_dwStatus = TQ_CONTAINER_NONE;
    int64_t m_dwSignIndex = TQ_CONTAINER_NONE;
    int64_t m_dwExchgIndex = TQ_CONTAINER_NONE;
    int64_t m_dwCACertIndex = TQ_CONTAINER_NONE;
    int64_t m_dwAttr = TQ_CONTAINER_ATTR_NEW;

private:
    void reset();
};

#endif
