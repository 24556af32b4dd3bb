// The container calls behind the TQToken_ container exports: handle and
// argument checks, the card lock for the whole call (so that finding a name,
// choosing a free record and writing it are one unit against every other
// caller of the key), and the work of Container and ContainerMgr.
#ifndef TQ_CONTAINER_CALLS_H
#define TQ_CONTAINER_CALLS_H

namespace containercalls
{
unsigned long EnumContainer(void* hDevice, unsigned long typeMask, unsigned long* startIndex,
                            void** hContainer);
unsigned long OpenContainer(void* hDevice, const char* name, void** hContainer);
unsigned long CloseContainer(void* hContainer);
unsigned long CloseAllContainer(void* hDevice);
unsigned long CreateContainer(void* hDevice, const char* name, unsigned long type,
                              void** hContainer);
unsigned long DeleteContainerByHandle(void* hContainer);
unsigned long DeleteContainerByName(void* hDevice, const char* name);
unsigned long DeleteAllContainer(void* hDevice);
unsigned long UpdateContainer(void* hContainer);
unsigned long GetContainerAttr(void* hContainer, unsigned long id, unsigned char* out,
                               unsigned long* outLen);
unsigned long SetContainerAttr(void* hContainer, unsigned long id, const unsigned char* in,
                               unsigned long inLen);
}  // namespace containercalls

#endif
