// Marker instructions for the instruction counter (vmtest/icount): the
// seven-byte NOP 0F 1F 80 disp32 with a displacement of
// IcountMarkerMagic | Number (vmtest/icount/Markers.h). The number is part
// of the instruction's bytes, so it must be a constant. Test images only.
#pragma once

#include "uefi/Base.h"
#include "vmtest/icount/Markers.h"

template <UINT32 Number>
inline __attribute__((always_inline)) void HwMarker(void) {
  __asm__ __volatile__(".byte 0x0f, 0x1f, 0x80\n\t.long %c0" : : "i"(IcountMarkerMagic | Number) : "memory");
}

// RDTSC with the marker right after it: under -icount the counter read here
// and the counter's marker fall on the same instruction boundary.
template <UINT32 Number>
inline __attribute__((always_inline)) UINT64 HwMarkerTimestamp(void) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc\n\t.byte 0x0f, 0x1f, 0x80\n\t.long %c2"
                       : "=a"(Low), "=d"(High)
                       : "i"(IcountMarkerMagic | Number)
                       : "memory");
  return ((UINT64)High << 32) | Low;
}

// A 64-bit value handed to the counter: clear, one marker per bit from the
// most significant, then the latch marker that names the value.
template <UINT32 Latch>
inline void HwMarkerValue(UINT64 Value) {
  HwMarker<IcountValueClear>();
  for (INT32 Bit = 63; Bit >= 0; Bit--) {
    if ((Value >> Bit) & 1) {
      HwMarker<IcountValueBit1>();
    } else {
      HwMarker<IcountValueBit0>();
    }
  }
  HwMarker<Latch>();
}
