#include "diag/Crc32.h"

namespace {

struct Crc32TableType {
  UINT32 Entry[256];
};

constexpr Crc32TableType MakeCrc32Table() {
  Crc32TableType Table = {};
  for (UINT32 Byte = 0; Byte < 256; Byte++) {
    UINT32 Value = Byte;
    for (int Bit = 0; Bit < 8; Bit++) Value = (Value & 1) ? 0xEDB88320u ^ (Value >> 1) : Value >> 1;
    Table.Entry[Byte] = Value;
  }
  return Table;
}

constexpr Crc32TableType Crc32Table = MakeCrc32Table();
static_assert(Crc32Table.Entry[1] == 0x77073096u, "CRC-32 table");
static_assert(Crc32Table.Entry[255] == 0x2D02EF8Du, "CRC-32 table");

}  // namespace

UINT32 Crc32Update(UINT32 Crc, const VOID *Data, UINTN Size) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  for (UINTN Index = 0; Index < Size; Index++) Crc = Crc32Table.Entry[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  return Crc;
}

UINT32 Crc32Checksum(const VOID *Data, UINTN Size) { return ~Crc32Update(Crc32Start, Data, Size); }
