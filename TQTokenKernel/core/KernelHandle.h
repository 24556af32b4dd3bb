// The common base of every object the kernel hands out as a handle. A handle
// is the address of this base; the kind tells the calls which object it is.
// There is no registry of live handles: a handle is valid from its creation to
// the matching free call, and using it afterwards is the caller's error.
#ifndef TQ_KERNEL_HANDLE_H
#define TQ_KERNEL_HANDLE_H

#define TQ_HANDLE_ANY       0UL  // accepted by IsValidateHandle for any non-null handle
#define TQ_HANDLE_CONTAINER 1UL
#define TQ_HANDLE_DEVICE    2UL
#define TQ_HANDLE_KEY       3UL
#define TQ_HANDLE_HASH      4UL

class TQHandleObject
{
public:
    unsigned long HandleKind() const { return m_ulHandleKind; }

    void* AsHandle() { return static_cast<void*>(this); }
    static TQHandleObject* FromHandle(void* handle) { return static_cast<TQHandleObject*>(handle); }

    virtual ~TQHandleObject() {}

protected:
    explicit TQHandleObject(unsigned long kind) : m_ulHandleKind(kind) {}

private:
    TQHandleObject(const TQHandleObject&) = delete;
    TQHandleObject& operator=(const TQHandleObject&) = delete;

    unsigned long m_ulHandleKind;
};

#endif
