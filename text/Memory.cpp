#include "text/Memory.h"

#include "hw/Hw.h"

// These primitives also serve the compiler's memcpy family in the target
// build, so nothing here may be turned back into a call to those functions:
// the build compiles this file with -fno-builtin (no loop-idiom rewriting),
// word loads use __builtin_memcpy_inline, which always expands in place, and
// whole words are copied and stored by the processor's string instructions
// through the hardware seam (HwCopyWords, HwStoreWords).
// A test disassembles the target object to check that no such call remains.

namespace {

// Forward copy: eight-byte words first, then the remaining bytes, fewer than
// eight, as at most one four-byte, one two-byte and one single move. Each
// piece is read before it is written, so a destination below an overlapping
// source is copied right.
void CopyForward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  UINTN Words = Length / 8;
  HwCopyWords(Destination, Source, Words);
  Destination += Words * 8;
  Source += Words * 8;
  if ((Length & 4) != 0) {
    StoreUint32(Destination, LoadUint32(Source));
    Destination += 4;
    Source += 4;
  }
  if ((Length & 2) != 0) {
    StoreUint16(Destination, LoadUint16(Source));
    Destination += 2;
    Source += 2;
  }
  if ((Length & 1) != 0) *Destination = *Source;
}

// Length bytes of Value: the whole words, then the remaining bytes.
VOID *Fill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  UINTN Words = Length / 8;
  const UINT64 Pattern = Value * 0x0101010101010101ULL;
  HwStoreWords(Bytes, Pattern, Words);
  Bytes += Words * 8;
  for (UINTN Rest = Length % 8; Rest != 0; Rest--) *Bytes++ = Value;
  return Buffer;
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

VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value) { return Fill(Buffer, Length, Value); }

// The whole words, then the last bytes as at most three stores.
VOID *MemZero(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  HwStoreWords(Bytes, 0, Length / 8);
  Bytes += Length & ~(UINTN)7;
  if ((Length & 4) != 0) {
    StoreUint32(Bytes, 0);
    Bytes += 4;
  }
  if ((Length & 2) != 0) {
    StoreUint16(Bytes, 0);
    Bytes += 2;
  }
  if ((Length & 1) != 0) *Bytes = 0;
  return Buffer;
}

INTN MemCompare(const VOID *First, const VOID *Second, UINTN Length) {
  if (Length == 0 || First == Second) return 0;
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  UINTN Index = 0;
  // Equal words are passed eight bytes at a time; the first unequal one
  // holds the first differing byte, which the byte loop then finds.
  while (Index + 8 <= Length && LoadUint64(A + Index) == LoadUint64(B + Index)) Index += 8;
  // Fewer than eight left after equal words: the word that ends at Length,
  // when it is equal, settles it.
  if (Index < Length && Index + 8 > Length && Length >= 8 && LoadUint64(A + Length - 8) == LoadUint64(B + Length - 8)) {
    return 0;
  }
  for (; Index < Length; Index++) {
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
