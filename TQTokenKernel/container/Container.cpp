/*
 * Keeps Container objects in step with the fixed table of container records in a file on the key.
 * Record() and Take() convert between the object's 64-bit numbers and a record's 32-bit words, and
 * records are read and written whole, at index times record size. An object gets its index from
 * OpenContainer or CreateContainer, and UpdateContainer and DeleteContainer refuse it without one.
 * No method here takes the card lock itself, so the caller holds it across a search and the write
 * that depends on it.
 */
#include "container/Container.h"

#include <cstring>
#include <vector>

#include "TQContainerAttr.h"
#include "TQBytes.h"
#include "TQResultCodes.h"
#include "LoadTQUtil.h"
#include "card/FileMgrAPDU.h"
#include "core/KernelConfig.h"
#include "tokeninfo/TokenInfo.h"

namespace
{
// Widens a record word: 0xFFFFFFFF becomes -1 and 5 stays 5. low32 is the way back, turning -1
// into 0xFFFFFFFF again.
int64_t number(uint32_t v)
{
    return v == 0xFFFFFFFFu ? TQ_CONTAINER_NONE : static_cast<int64_t>(v);
}

uint32_t low32(int64_t v)
{
    return static_cast<uint32_t>(v);
}

unsigned long readTable(CTQDevice* device, std::vector<unsigned char>& table)
{
    // The size is fixed first because the check below compares the length read with it. With a
    // container count of zero the result is 0 and an empty table, and the key is not read.
    table.assign(g_ulMaxContainerCount * TQ_CONTAINER_RECORD_SIZE, 0);
    unsigned long len = static_cast<unsigned long>(table.size());
    if (table.empty())
        return 0;
    unsigned long rc =
        Container::GetContianerInKey(device, 0, g_ulMaxContainerCount, table.data(), &len);
    // A short read would leave zeros at the end that could pass for records, so it counts as a
    // failed read.
    if (rc == 0 && len != table.size())
        rc = TQ_ERROR_READ_CONTAINER_TABLE;
    return rc;
}

void trace(const char* format, unsigned long value)
{
    if (TQUtil_DebugTraceA)
        TQUtil_DebugTraceA(0x4000, __FILE__, __LINE__, format, value);
}
}  // namespace

Container::Container() : TQHandleObject(TQ_HANDLE_CONTAINER) {}

Container::Container(CTQDevice* device, const std::string& name, unsigned long type,
                     bool forCreation)
    : TQHandleObject(TQ_HANDLE_CONTAINER), m_pDevice(device), m_szContainerName(name)
{
    if (m_szContainerName.size() > TQ_CONTAINER_NAME_MAX)
        m_szContainerName.resize(TQ_CONTAINER_NAME_MAX);
    // type matters only for creation. An object to be opened keeps its defaults, since
    // OpenContainer takes type and status from the record.
    if (forCreation)
    {
        m_dwContainerType = type;
        m_dwStatus = TQ_CONTAINER_STATUS_CREATED;
    }
}

ContainerRecord Container::Record() const
{
    ContainerRecord r;
    r.name = m_szContainerName;
    r.attribute = low32(m_dwAttr);
    r.type = low32(m_dwContainerType);
    r.status = low32(m_dwStatus);
    r.signIndex = low32(m_dwSignIndex);
    r.exchgIndex = low32(m_dwExchgIndex);
    r.caCertIndex = low32(m_dwCACertIndex);
    return r;
}

void Container::Take(const ContainerRecord& r, int64_t index)
{
    m_lIndex = index;
    m_szContainerName = r.name;
    m_dwAttr = r.attribute;
    m_dwContainerType = r.type;
    m_dwStatus = number(r.status);
    m_dwSignIndex = number(r.signIndex);
    m_dwExchgIndex = number(r.exchgIndex);
    m_dwCACertIndex = number(r.caCertIndex);
}

unsigned long Container::GetContianerInKey(CTQDevice* device, unsigned long first,
                                           unsigned long count, unsigned char* out,
                                           unsigned long* len)
{
    if (len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (out == nullptr)
        return 0;
    // Room for one record when two are asked for sets *len to the size of two and reads nothing.
    // Otherwise ReadBin is given the exact size, and callers compare the length it leaves with
    // what they asked for.
    const unsigned long need = count * TQ_CONTAINER_RECORD_SIZE;
    if (*len < need)
    {
        *len = need;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    *len = need;
    return FileMgrAPDU(device).ReadBin(TQ_FID_CONTAINERS, first * TQ_CONTAINER_RECORD_SIZE, out,
                                       len);
}

unsigned long Container::DropKeyIndex(CTQDevice* device, unsigned long keyIndex)
{
    std::vector<unsigned char> table;
    if (device == nullptr || readTable(device, table) != 0)
        return TQ_ERROR_READ_CONTAINER_TABLE;
    const uint32_t none = static_cast<uint32_t>(TQ_CONTAINER_INDEX_NONE);
    // All ones is no index: it must not match the records' empty fields.
    if (keyIndex >= none)
        return TQ_ERROR_NO_CONTAINER_FOR_INDEX;
    for (unsigned long i = 0; i < g_ulMaxContainerCount; ++i)
    {
        unsigned char* rec = table.data() + i * TQ_CONTAINER_RECORD_SIZE;
        ContainerRecord r = ContainerRecord::Parse(rec);
        if (r.Free() || (r.signIndex != keyIndex && r.exchgIndex != keyIndex))
            continue;
        // The role's mark of a destroyed public key goes with its pair.
        if (r.signIndex == keyIndex)
        {
            r.signIndex = none;
            r.attribute &= ~static_cast<uint32_t>(TQ_CONTAINER_ATTR_NO_SIGN_PUBLIC);
        }
        else
        {
            r.exchgIndex = none;
            r.attribute &= ~static_cast<uint32_t>(TQ_CONTAINER_ATTR_NO_EXCHANGE_PUBLIC);
        }
        // With signature index 3 and exchange index 4, dropping 3 leaves 4 and the record goes
        // back in use. Dropping 4 afterwards leaves neither, and the record is freed.
        if (r.signIndex == none && r.exchgIndex == none)
        {
            // A free record: the name all 0xFF and every word but the
            // attribute all ones.
            const uint32_t attribute = r.attribute;
            memset(rec, 0xFF, TQ_CONTAINER_RECORD_SIZE);
            // The fill covered the attribute word too, so the word is put back after it, right
            // behind the name field.
            TQPutLE32(rec + TQ_CONTAINER_NAME_FIELD, attribute);
        }
        else
            r.Compose(rec);
        return FileMgrAPDU(device).UpdateBin(TQ_FID_CONTAINERS, i * TQ_CONTAINER_RECORD_SIZE, rec,
                                             TQ_CONTAINER_RECORD_SIZE);
    }
    return TQ_ERROR_NO_CONTAINER_FOR_INDEX;
}

unsigned long Container::OpenContainer()
{
    if (m_szContainerName.empty() || m_pDevice == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const int64_t count = static_cast<int64_t>(g_ulMaxContainerCount);
    ContainerRecord found;
    bool have = false;
    // A known index saves reading the whole table: one record is read, and it counts only if it is
    // in use and has the name. A short read is no error here, it just leads to the full search.
    if (m_lIndex >= 0 && m_lIndex < count)
    {
        unsigned char rec[TQ_CONTAINER_RECORD_SIZE];
        unsigned long len = sizeof rec;
        unsigned long rc =
            GetContianerInKey(m_pDevice, static_cast<unsigned long>(m_lIndex), 1, rec, &len);
        if (rc != 0)
            return rc;
        if (len == sizeof rec)
        {
            found = ContainerRecord::Parse(rec);
            // Another process may have put another container in the record.
            have = !found.Free() && found.name == m_szContainerName;
        }
    }
    if (!have)
    {
        std::vector<unsigned char> table;
        if (readTable(m_pDevice, table) != 0)
            return TQ_ERROR_READ_CONTAINER_TABLE;
        for (int64_t i = 0; i < count && !have; ++i)
        {
            ContainerRecord r = ContainerRecord::Parse(table.data() + i * TQ_CONTAINER_RECORD_SIZE);
            if (!r.Free() && r.name == m_szContainerName)
            {
                found = r;
                m_lIndex = i;
                have = true;
            }
        }
        if (!have)
            return TQ_ERROR_NO_CONTAINER_FOR_INDEX;
    }
    // The object changes only after a match, so a failed open leaves its fields, index and open
    // count as they were.
    Take(found, m_lIndex);
    ++m_ulOpenCount;
    return 0;
}

void Container::reset()
{
    // m_ulOpenCount is not touched here, so callers bring it to zero first. The empty name and
    // null device make the open, close, create, update and delete methods refuse the object
    // afterwards.
    m_pDevice = nullptr;
    m_lIndex = TQ_CONTAINER_NONE;
    m_szContainerName.clear();
    m_dwContainerType = TQ_CONTAINER_TYPE_NONE;
    m_dwStatus = TQ_CONTAINER_STATUS_CREATED;
    m_dwSignIndex = m_dwExchgIndex = m_dwCACertIndex = TQ_CONTAINER_NONE;
    m_dwAttr = TQ_CONTAINER_ATTR_NEW;
}

unsigned long Container::CloseContainer()
{
    if (m_szContainerName.empty() || m_pDevice == nullptr || m_ulOpenCount == 0)
        return TQ_ERROR_INVALID_ARG;
    // The count was checked above, so it cannot wrap below zero. After two opens the first close
    // only lowers it to 1 and the fields stay.
    if (--m_ulOpenCount == 0)
        reset();
    return 0;
}

unsigned long Container::CreateContainer()
{
    if (m_szContainerName.empty() || m_pDevice == nullptr)
        return TQ_ERROR_INVALID_ARG;
    std::vector<unsigned char> table;
    unsigned long rc = readTable(m_pDevice, table);
    trace("  dwRet = %x ", rc);
    if (rc != 0)
        return rc;
    for (unsigned long i = 0; i < g_ulMaxContainerCount; ++i)
    {
        ContainerRecord r = ContainerRecord::Parse(table.data() + i * TQ_CONTAINER_RECORD_SIZE);
        if (!r.Free())
            continue;
        // UpdateContainer computes the file offset from m_lIndex, so the index is set before the
        // write.
        m_lIndex = static_cast<int64_t>(i);
        if (TQUtil_DebugTraceA)
            TQUtil_DebugTraceA(0x4000, __FILE__, __LINE__,
                               "  m_dwIndex = %x  keyContainers[i].dwStatus =%x", i, r.status);
        rc = UpdateContainer();
        if (rc == 0)
            ++m_ulOpenCount;
        return rc;
    }
    return TQ_ERROR_CONTAINER_TABLE_FULL;
}

unsigned long Container::UpdateContainer()
{
    if (m_szContainerName.empty() || m_pDevice == nullptr || m_lIndex < 0)
        return TQ_ERROR_INVALID_ARG;
    unsigned char rec[TQ_CONTAINER_RECORD_SIZE];
    Record().Compose(rec);
    return FileMgrAPDU(m_pDevice).UpdateBin(
        TQ_FID_CONTAINERS, static_cast<unsigned long>(m_lIndex) * TQ_CONTAINER_RECORD_SIZE, rec,
        sizeof rec);
}

unsigned long Container::DeleteContainer()
{
    if (m_szContainerName.empty() || m_pDevice == nullptr || m_lIndex < 0 ||
        m_lIndex >= static_cast<int64_t>(g_ulMaxContainerCount))
        return TQ_ERROR_INVALID_ARG;
    unsigned char freeRecord[TQ_CONTAINER_RECORD_SIZE];
    memset(freeRecord, 0xFF, sizeof freeRecord);
    FileMgrAPDU files(m_pDevice);
    // The record is freed first: if that write fails, the object-info records and the object stay
    // untouched. Unlike DropKeyIndex, this overwrites the attribute word too.
    if (files.UpdateBin(TQ_FID_CONTAINERS,
                        static_cast<unsigned long>(m_lIndex) * TQ_CONTAINER_RECORD_SIZE, freeRecord,
                        sizeof freeRecord) != 0)
        return TQ_ERROR_INVALID_ARG;
    const unsigned char zeros[TQ_OBJECT_INFO_LEN] = {0};
    // Key indexes start at 1 and info records at 0, so index 3 clears the record at offset 2 *
    // TQ_OBJECT_INFO_LEN. An index of -1 or 0 has no record to clear. The loop runs before reset,
    // which forgets both indexes.
    for (int64_t n : {m_dwSignIndex, m_dwExchgIndex})
        if (n > 0 && n <= TQ_OBJECT_INFO_COUNT)
            files.UpdateBin(TQ_FID_OBJECT_INFO,
                            static_cast<unsigned long>(n - 1) * TQ_OBJECT_INFO_LEN, zeros,
                            sizeof zeros);
    m_ulOpenCount = 0;
    reset();
    return 0;
}
