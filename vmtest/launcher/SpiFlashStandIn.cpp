/*
 * Answers SPI flash reads from data copied out of the story and logs the calls it receives.
 * SpiFlashStandInInterface resets the one global record and fills in the answers, the protocol
 * members read from and log to that record, and ResultPutSpiStandIn prints it. As the record is
 * shared, it has to be printed before the interface is requested again.
 */
#include "vmtest/launcher/SpiFlashStandIn.h"

#include "text/Memory.h"

SpiStandInRecord TheSpiStandInRecord;

// The interface's type as the platform names it; only pointers to it are
// used here, so its members stay this file's own.
struct SPI_FLASH_ACCESS_PROTOCOL;

namespace {

void Record(CHAR8 Member, UINT8 Component, UINT32 Address, UINT32 Count) {
  SpiStandInRecord &R = TheSpiStandInRecord;
  // Calls past the capacity are not stored, but the count below still rises, so the surplus can be
  // reported.
  if (R.CallCount < SpiStandInCallCapacity) R.Calls[R.CallCount] = {Member, Component, Address, Count};
  R.CallCount++;
}

EFI_STATUS EFIAPI ReadSfdp(SPI_FLASH_ACCESS_PROTOCOL *, UINT8 Component, UINT32 Address, UINT32 ByteCount,
                           UINT8 *Buffer) {
  // Logged before the pointer check, so a refused call shows up too.
  Record('S', Component, Address, ByteCount);
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < ByteCount; Index++) {
    // Widened to 64 bits, so an address near 4 GB cannot wrap round to the start of the SFDP
    // space.
    UINT64 At = (UINT64)Address + Index;
    Buffer[Index] = At < TheSpiStandInRecord.SfdpSize ? TheSpiStandInRecord.Sfdp[At] : 0xFF;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadJedecId(SPI_FLASH_ACCESS_PROTOCOL *, UINT8 Component, UINT32 ByteCount, UINT8 *Buffer) {
  Record('J', Component, 0, ByteCount);
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < ByteCount; Index++) {
    // Bytes past the ID read as 0xFF: five bytes of the ID EF 40 18 give EF 40 18 FF FF.
    Buffer[Index] = Index < TheSpiStandInRecord.JedecIdSize ? TheSpiStandInRecord.JedecId[Index] : 0xFF;
  }
  return EFI_SUCCESS;
}

// These four ignore whatever arguments the caller passes; the comma expression logs the call and
// then yields the status.
EFI_STATUS EFIAPI Member1() { return Record('1', 0, 0, 0), EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Member2() { return Record('2', 0, 0, 0), EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Member3() { return Record('3', 0, 0, 0), EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Member4() { return Record('4', 0, 0, 0), EFI_UNSUPPORTED; }

struct SpiStandInProtocol {
  EFI_STATUS(EFIAPI *Members1To4[4])();
  EFI_STATUS(EFIAPI *Member5)(SPI_FLASH_ACCESS_PROTOCOL *, UINT8, UINT32, UINT32, UINT8 *);
  EFI_STATUS(EFIAPI *Member6)(SPI_FLASH_ACCESS_PROTOCOL *, UINT8, UINT32, UINT8 *);
};
// Four 8-byte pointers come first, so member 5 sits at 32 and member 6 at 40. A caller finds
// members by offset, so a shifted slot would call the wrong function.
static_assert(offsetof(SpiStandInProtocol, Member5) == 32, "member 5");
static_assert(offsetof(SpiStandInProtocol, Member6) == 40, "member 6");

SpiStandInProtocol Interface = {{Member1, Member2, Member3, Member4}, ReadSfdp, ReadJedecId};

}  // namespace

VOID *SpiFlashStandInInterface(const StoryConfig *Config) {
  SpiStandInRecord &R = TheSpiStandInRecord;
  // Clears the calls of an earlier use as well as the old answers, so it must come before the
  // copies.
  MemZero(&R, sizeof(R));
  R.JedecIdSize = Config->JedecIdSize;
  // JedecIdSize may be at most 8 and SfdpSize at most 256, the room the record has.
  MemCopy(R.JedecId, Config->JedecId, Config->JedecIdSize);
  R.SfdpSize = Config->SfdpSize;
  MemCopy(R.Sfdp, Config->Sfdp, Config->SfdpSize);
  return &Interface;
}

void ResultPutSpiStandIn(ResultText *Result, const SpiStandInRecord *Record) {
  ResultPutKey(Result, "spicalls");
  UINTN Shown = Record->CallCount < SpiStandInCallCapacity ? Record->CallCount : SpiStandInCallCapacity;
  if (Shown == 0) ResultPutText(Result, "none");
  for (UINTN Index = 0; Index < Shown; Index++) {
    const SpiStandInCall &Call = Record->Calls[Index];
    if (Index != 0) ResultPutChar(Result, ',');
    ResultPutChar(Result, Call.Member);
    if (Call.Member == 'S') {
      ResultPutHex(Result, Call.Address, 6);
      ResultPutChar(Result, ':');
      ResultPutDecimal(Result, Call.Count);
    } else if (Call.Member == 'J') {
      ResultPutDecimal(Result, Call.Count);
    }
  }
  ResultPutKey(Result, "spimore");
  // With 19 calls and a capacity of 16, this prints 3.
  ResultPutDecimal(Result, Record->CallCount - Shown);
  UINTN OtherComponent = 0;
  // Looks only at the stored calls. The members '1' to '4' are logged with component 0 and so add
  // nothing.
  for (UINTN Index = 0; Index < Shown; Index++) OtherComponent += Record->Calls[Index].Component != 0 ? 1 : 0;
  ResultPutKey(Result, "spicomp");
  ResultPutDecimal(Result, OtherComponent);
}
