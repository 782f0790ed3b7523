// The freestanding image has no C runtime, yet the compiler may emit calls to
// memcpy, memset, memmove and memcmp for struct copies and initialisers. They
// are served by the driver's own primitives. Linked into the image only.
#include "text/Memory.h"

extern "C" {
void *memcpy(void *Destination, const void *Source, size_t Length) { return MemCopy(Destination, Source, Length); }
void *memmove(void *Destination, const void *Source, size_t Length) { return MemCopy(Destination, Source, Length); }
void *memset(void *Buffer, int Value, size_t Length) { return MemFill(Buffer, Length, (UINT8)Value); }
int memcmp(const void *First, const void *Second, size_t Length) { return (int)MemCompare(First, Second, Length); }
}
