// The string instructions of the seam on the host (host build). The host is
// x86-64 too, so they are the image's own instructions. AddressSanitizer does
// not see what assembly touches, so the sanitized builds check each range as a
// whole first: a store or read outside a live buffer is still reported.
#include "hw/Hw.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HW_STRINGS_CHECKED 1
extern "C" void __asan_loadN(UINTN Address, UINTN Size);
extern "C" void __asan_storeN(UINTN Address, UINTN Size);
#endif
#endif

void HwStoreWords(VOID *Destination, UINT64 Pattern, UINTN Count) {
#if defined(HW_STRINGS_CHECKED)
  __asan_storeN((UINTN)Destination, Count * 8);
#endif
  __asm__ __volatile__("rep stosq" : "+D"(Destination), "+c"(Count) : "a"(Pattern) : "memory");
}

void HwCopyWords(VOID *Destination, const VOID *Source, UINTN Count) {
#if defined(HW_STRINGS_CHECKED)
  __asan_loadN((UINTN)Source, Count * 8);
  __asan_storeN((UINTN)Destination, Count * 8);
#endif
  __asm__ __volatile__("rep movsq" : "+D"(Destination), "+S"(Source), "+c"(Count) : : "memory");
}
