// Reader-name filters and the listing of a PC/SC multi-string through them.
#ifndef TQ_DEV_FILTER_H
#define TQ_DEV_FILTER_H

// 1 when the name contains any ';'-separated word of the list (ASCII letter
// case ignored; an empty word matches every name, a null list none), else 0.
int TQDevFilter(const char* szName, const char* szFilterList);

// 1 when the name matches any of the lists, or there are no lists.
int TQDevMatchAny(const char* szName, const char* const* ppszFilters, unsigned long ulFilterNum);

// Counts the names of a multi-string (NUL-separated, ended by an empty name,
// never read past ulListLen bytes) that match: the number is returned.
unsigned long TQDevCountNames(const char* mszNames, unsigned long ulListLen,
                              const char* const* ppszFilters, unsigned long ulFilterNum);

// Copies each matching name, once, into the next of ulCapacity name buffers of
// ulNameLen bytes; a name too long for a buffer is skipped. Without lists the
// buffers are cleared first. Returns the number of names written.
unsigned long TQDevFillNames(const char* mszNames, unsigned long ulListLen,
                             const char* const* ppszFilters, unsigned long ulFilterNum,
                             char* pNames, unsigned long ulNameLen, unsigned long ulCapacity);

// The exported text helpers (TQDeviceApi.h), under internal names.
unsigned long TQDevSelectNames(char* mszNames, unsigned long* pulLength,
                               const char* const* ppszFilters, unsigned long ulFilterNum);
void TQDevTrim(char* szText);
void TQDevLower(char* szText);
unsigned long TQDevSimplifyUmsName(const char* szPath, char* szOut);

#endif
