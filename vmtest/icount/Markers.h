// The instruction counter's markers: the numbers the launcher and the
// stand-in execute as marker instructions (hw/target/HwMarker.h) and the
// counting plugin (vmtest/icount/IcountPlugin.cpp) recognises.
//
// A marker is the seven-byte NOP 0F 1F 80 disp32 (nopl disp32(%rax)) whose
// displacement is IcountMarkerMagic | number. It does nothing on any
// processor; the plugin matches its bytes when it translates the code, so
// no guest register or memory needs reading.
#pragma once

inline constexpr unsigned IcountMarkerMagic = 0xBDA1C000u;
inline constexpr unsigned IcountMarkerMagicMask = 0xFFFFF000u;

// A value handed over bit by bit: Clear, then one Bit0 or Bit1 per bit from
// the most significant, then a latch that takes the value.
inline constexpr unsigned IcountValueClear = 0x001;
inline constexpr unsigned IcountValueBit0 = 0x002;
inline constexpr unsigned IcountValueBit1 = 0x003;
inline constexpr unsigned IcountLatchImageBase = 0x004;  // the driver image's ImageBase
inline constexpr unsigned IcountLatchImageSize = 0x005;  // and its ImageSize

// The launcher path: LoadImage and StartImage of one image (three markers:
// before LoadImage, before StartImage, after StartImage), for the driver and
// the two loads of the empty baseline image.
inline constexpr unsigned IcountDriverLoad = 0x010;
inline constexpr unsigned IcountBaselineLoad = 0x014;
inline constexpr unsigned IcountBaselineWarmLoad = 0x018;
inline constexpr unsigned IcountLoadBegin = 0;  // added to one of the three above
inline constexpr unsigned IcountStartBegin = 1;
inline constexpr unsigned IcountStartEnd = 2;

// The launcher's ReadyToBoot signals (before and after SignalEvent): after
// the baseline, the driver's first, and the second one (the driver's event
// is closed by then).
inline constexpr unsigned IcountBaselineSignal = 0x020;
inline constexpr unsigned IcountDriverSignal = 0x022;
inline constexpr unsigned IcountAgainSignal = 0x024;
inline constexpr unsigned IcountSignalBegin = 0;  // added to one of the three above
inline constexpr unsigned IcountSignalEnd = 1;

// Both paths: the end of the first of two bracketing ReadyToBoot handlers of
// one signal and the start of the second; the driver's handler runs between.
inline constexpr unsigned IcountHandlerBegin = 0x030;
inline constexpr unsigned IcountHandlerEnd = 0x031;

// The firmware path: the driver's loaded image arrived (the stand-in's
// notification, after LoadImage), and the entry of the stand-in's file
// dispatched right after the driver.
inline constexpr unsigned IcountDispatchBegin = 0x040;
inline constexpr unsigned IcountDispatchEnd = 0x041;
