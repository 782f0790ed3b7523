// The boot-device alert: from the current boot option to the ASF PET message
// for the management controller and the "PetAlertCfg" record kept across boots.
#pragma once

#include "bootalert/BootDevice.h"
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID PetAlertCfgGuid = {
    0xA5DABCF0, 0xC7A1, 0x4370, {0x8C, 0x21, 0xFA, 0x50, 0xD3, 0x22, 0xA4, 0x3E}};
inline constexpr const CHAR16 PetAlertCfgName[] = u"PetAlertCfg";
inline constexpr UINT32 PetAlertCfgAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

#pragma pack(push, 1)
// The content of "PetAlertCfg": the last three device kinds and the identity
// of the hard disk stored at the latest update.
struct PetAlertRecord {
  UINT8 LatestKind;
  UINT8 PreviousKind;
  UINT8 EarlierKind;
  CHAR8 LastIdentity[64];  // NUL-terminated; empty for devices other than hard disks
};
#pragma pack(pop)
static_assert(sizeof(PetAlertRecord) == 67, "PetAlertCfg is 67 bytes");
static_assert(offsetof(PetAlertRecord, PreviousKind) == 1, "PetAlertCfg layout");
static_assert(offsetof(PetAlertRecord, EarlierKind) == 2, "PetAlertCfg layout");
static_assert(offsetof(PetAlertRecord, LastIdentity) == 3, "PetAlertCfg layout");

// ASF push messages with PET fields (event: starting operating system boot).
inline constexpr UINTN PetMessageSize = 18;
// The same hard disk as last time: non-critical, sent without retransmission.
inline constexpr UINT8 PetMessageSame[PetMessageSize] = {0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x02, 0x68, 0x08,
                                                         0xFF, 0xFF, 0x22, 0x00, 0x40, 0x13, 0x00, 0x00, 0x00};
// Another device: critical, with retransmission; bytes 15..17 carry the new
// kind and the two kinds stored before this boot.
inline constexpr UINT8 PetMessageChanged[PetMessageSize] = {0x04, 0x10, 0x15, 0x10, 0x0F, 0x6F, 0x02, 0x68, 0x10,
                                                            0xFF, 0xFF, 0x22, 0x00, 0xAA, 0x13, 0x00, 0x00, 0x00};
inline constexpr UINTN PetEventData3 = 15;
inline constexpr UINTN PetEventData4 = 16;
inline constexpr UINTN PetEventData5 = 17;

// The channel's status bits that still let a message through.
inline constexpr UINT32 ManagementStatusIgnoredBits = 0x180;

EFI_STATUS RunBootDeviceAlert(void);
// Identity NULL counts as empty.
EFI_STATUS ReportBootDevice(BootDeviceKind Kind, const CHAR8 *Identity);
// Whether two identities differ as strings, each read no further than its
// 64 bytes (AsciiCompareN over 64 characters not 0): both buffers must be 64
// bytes, as the drive identity and the record's field are. Compared eight
// bytes at a time.
BOOLEAN DriveIdentitiesDiffer(const CHAR8 *First, const CHAR8 *Second);
VOID SendPetMessage(const UINT8 *Message);
