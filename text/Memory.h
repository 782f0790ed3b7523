// Byte-memory operations, GUID comparison and copying, unaligned loads and
// stores, and 64-by-32-bit arithmetic. Nothing here calls the firmware or
// allocates, so these run in any phase and at any TPL.
#pragma once

#include "uefi/Base.h"

// Copies Length bytes; the ranges may overlap. Returns Destination.
VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length);
VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *MemZero(VOID *Buffer, UINTN Length);
// 0 when equal, else the first differing byte of First minus that of Second
// (both unsigned), so the result lies in -255..255.
INTN MemCompare(const VOID *First, const VOID *Second, UINTN Length);
VOID *MemFill16(VOID *Buffer, UINTN Count, UINT16 Value);
VOID *MemFill64(VOID *Buffer, UINTN Count, UINT64 Value);

BOOLEAN GuidEqual(const EFI_GUID *First, const EFI_GUID *Second);
EFI_GUID *GuidCopy(EFI_GUID *Destination, const EFI_GUID *Source);

// Little-endian loads and stores at any alignment. Defined here, so that
// each is the one move it stands for rather than a call: the walks over HOB
// lists, device paths and variables read their headers with them. x86-64 is
// little-endian, so a byte-wise copy into a local is the value, and
// __builtin_memcpy_inline always expands in place.
inline UINT16 LoadUint16(const VOID *Address) {
  UINT16 Value;
  __builtin_memcpy_inline(&Value, Address, 2);
  return Value;
}

inline UINT32 LoadUint32(const VOID *Address) {
  UINT32 Value;
  __builtin_memcpy_inline(&Value, Address, 4);
  return Value;
}

inline UINT64 LoadUint64(const VOID *Address) {
  UINT64 Value;
  __builtin_memcpy_inline(&Value, Address, 8);
  return Value;
}

inline UINT16 StoreUint16(VOID *Address, UINT16 Value) {
  __builtin_memcpy_inline(Address, &Value, 2);
  return Value;
}

inline UINT32 StoreUint32(VOID *Address, UINT32 Value) {
  __builtin_memcpy_inline(Address, &Value, 4);
  return Value;
}

inline UINT64 StoreUint64(VOID *Address, UINT64 Value) {
  __builtin_memcpy_inline(Address, &Value, 8);
  return Value;
}

// Divisor must not be 0. Remainder may be NULL.
UINT64 DivideU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
// Low 64 bits of the product.
UINT64 MultiplyU64ByU32(UINT64 Multiplicand, UINT32 Multiplier);
