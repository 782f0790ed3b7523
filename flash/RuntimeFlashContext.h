// The runtime flash context: the flash region and the board record that
// runtime flash access needs, resolved through the flash device map at
// start-up, and the services that access goes through in each phase (the
// runtime services outside SMM, the RuntimeFlashSmmProtocol in SMM).
//
// Outside SMM the pointers are registered for conversion, so that a runtime
// image keeps valid addresses after the switch to virtual addressing.
#pragma once

#include "uefi/Smm.h"
#include "uefi/SystemTable.h"

// The flash region runtime access works on (instance 1 of this type).
inline constexpr EFI_GUID RuntimeFlashRegionType = {
    0xD9DDACA2, 0x0816, 0x48F3, {0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A}};
// The board record (instance 1) whose data runtime access uses.
inline constexpr UINT16 RuntimeFlashBoardRecord = 0xFFFF;
// Byte offset, in that record, of the UINT16 offset of the board data.
inline constexpr UINT64 RuntimeFlashBoardDataOffsetField = 48;
// The SMM module that runtime flash access calls in SMM; installed by
// another module of the platform in the SMM protocol database.
inline constexpr EFI_GUID RuntimeFlashSmmProtocolGuid = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

struct RuntimeFlashContextState {
  VOID *RegionAddress;  // NULL when the map has no such region
  UINT64 RegionSize;    // 0 then
  // Inside the board record: its address plus the UINT16 at byte 48 of it.
  // NULL when the record is not found, or is too short to hold that field.
  VOID *BoardData;
  EFI_RUNTIME_SERVICES *RuntimeServices;  // outside SMM only
  VOID *SmmProtocol;                      // the RuntimeFlashSmmProtocol, in SMM only
  EFI_SMM_SYSTEM_TABLE2 *SmmSystemTable;  // obtained by the start-up step itself, in SMM only
};

extern RuntimeFlashContextState RuntimeFlashContext;

// Start-up step 12. In SMM: the SMM system table, then the SMM protocol, or
// a notification that looks again when it arrives. Outside: the runtime
// services, and RuntimeServices, RegionAddress and BoardData registered for
// pointer conversion in that order. Always EFI_SUCCESS.
EFI_STATUS RuntimeFlashContextStartup(void);
// Shut-down step 3: withdraws the three registrations when RuntimeServices
// is set. Always EFI_SUCCESS.
EFI_STATUS RuntimeFlashContextShutdown(void);
