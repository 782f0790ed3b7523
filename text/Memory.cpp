#include "text/Memory.h"

// These primitives also serve the compiler's memcpy family in the target
// build, so nothing here may be turned back into a call to those functions:
// the build compiles this file with -fno-builtin (no loop-idiom rewriting),
// and word moves use __builtin_memcpy_inline, which always expands in place.
// A test disassembles the target object to check that no such call remains.

namespace {

// Forward copy: eight-byte words first, then the remaining bytes.
void CopyForward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  UINTN Words = Length / 8;
  while (Words-- != 0) {
    UINT64 Word;
    __builtin_memcpy_inline(&Word, Source, 8);
    __builtin_memcpy_inline(Destination, &Word, 8);
    Destination += 8;
    Source += 8;
  }
  for (UINTN Rest = Length % 8; Rest != 0; Rest--) {
    *Destination++ = *Source++;
  }
}

}  // namespace

VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0 || Destination == Source) return Destination;
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (From >= To || From + (Length - 1) < To) {
    CopyForward(To, From, Length);
  } else {
    // The destination starts inside the source range: copy from the end.
    for (UINTN Index = Length; Index != 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) Bytes[Index] = Value;
  return Buffer;
}

VOID *MemZero(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  // The whole words in one string store: one instruction where a loop takes
  // five a word, which is most of the cost of clearing a 4 KiB buffer. Both
  // calling conventions of x86-64 keep the direction flag clear on entry.
  UINTN Words = Length / 8;
  __asm__ __volatile__("rep stosq" : "+D"(Bytes), "+c"(Words) : "a"((UINT64)0) : "memory");
  for (UINTN Rest = Length % 8; Rest != 0; Rest--) *Bytes++ = 0;
  return Buffer;
}

INTN MemCompare(const VOID *First, const VOID *Second, UINTN Length) {
  if (Length == 0 || First == Second) return 0;
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) return (INTN)A[Index] - (INTN)B[Index];
  }
  return 0;
}

VOID *MemFill16(VOID *Buffer, UINTN Count, UINT16 Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) __builtin_memcpy_inline(Bytes + Index * 2, &Value, 2);
  return Buffer;
}

VOID *MemFill64(VOID *Buffer, UINTN Count, UINT64 Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) __builtin_memcpy_inline(Bytes + Index * 8, &Value, 8);
  return Buffer;
}

BOOLEAN GuidEqual(const EFI_GUID *First, const EFI_GUID *Second) {
  return LoadUint64(First) == LoadUint64(Second) &&
         LoadUint64((const UINT8 *)First + 8) == LoadUint64((const UINT8 *)Second + 8);
}

EFI_GUID *GuidCopy(EFI_GUID *Destination, const EFI_GUID *Source) {
  UINT64 Low = LoadUint64(Source);
  UINT64 High = LoadUint64((const UINT8 *)Source + 8);
  StoreUint64(Destination, Low);
  StoreUint64((UINT8 *)Destination + 8, High);
  return Destination;
}

UINT64 DivideU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  if (Remainder != nullptr) *Remainder = (UINT32)(Dividend % Divisor);
  return Dividend / Divisor;
}

UINT64 MultiplyU64ByU32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }
