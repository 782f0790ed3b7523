#include "diag/Crc32.h"

// Bit by bit rather than through a 256-entry table: checksummed trace
// messages are rare and short, and the table would cost a kilobyte of image.
UINT32 Crc32Update(UINT32 Crc, const VOID *Data, UINTN Size) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  for (UINTN Index = 0; Index < Size; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc & 1) ? 0xEDB88320u ^ (Crc >> 1) : Crc >> 1;
  }
  return Crc;
}

UINT32 Crc32Checksum(const VOID *Data, UINTN Size) { return ~Crc32Update(Crc32Start, Data, Size); }
