// From the 18-byte ASF PET push message to the IPMI requests that put the
// boot's event into the BMC's System Event Log: a Platform Event Message
// for every boot, and for a changed boot device an OEM SEL record with the
// three device kinds. README.md of this folder has the mapping field by
// field.
#pragma once

#include "uefi/Base.h"

// Network functions and commands (requests; a response's network function
// is the request's plus one).
inline constexpr UINT8 IpmiNetFnSensorEvent = 0x04;
inline constexpr UINT8 IpmiNetFnApp = 0x06;
inline constexpr UINT8 IpmiNetFnStorage = 0x0A;
inline constexpr UINT8 IpmiCmdPlatformEvent = 0x02;
inline constexpr UINT8 IpmiCmdGetDeviceId = 0x01;
inline constexpr UINT8 IpmiCmdAddSelEntry = 0x44;

// The Platform Event Message's fixed fields.
inline constexpr UINT8 IpmiGeneratorBios = 0x01;         // system software ID 0x01 (BIOS), bit 0 set: a software ID
inline constexpr UINT8 IpmiEventMessageRevision = 0x04;  // IPMI 2.0
// Event Data 1: bits 7:6 what byte 2 holds, bits 5:4 what byte 3 holds, bits 3:0 the offset.
inline constexpr UINT8 IpmiData2SensorSpecific = 0xC0;  // byte 2: sensor-specific extension code
inline constexpr UINT8 IpmiData3Oem = 0x20;             // byte 3: OEM code
inline constexpr UINT8 IpmiDataUnspecified = 0xFF;

// OEM SEL record, type 0xC0 (timestamped OEM, manufacturer ID then 6 bytes).
inline constexpr UINT8 IpmiOemRecordType = 0xC0;
inline constexpr UINT8 IpmiSystemEventRecordType = 0x02;
inline constexpr UINTN IpmiSelRecordSize = 16;
inline constexpr UINTN IpmiPlatformEventSize = 8;

enum PetTemplate : UINT8 { PetTemplateUnknown, PetTemplatePlain, PetTemplateChanged };

struct PetIpmiRequests {
  PetTemplate Template;
  // Platform Event Message request data as the system interface sends it:
  // Generator ID, EvMRev, sensor type, sensor number, event dir/type, event data 1 to 3.
  UINT8 Event[IpmiPlatformEventSize];
  // The same event as a system event record (type 0x02) for Add SEL Entry,
  // for a BMC that does not take Platform Event Messages: record ID and
  // timestamp 0 for the BMC to fill, generator ID 0x0001, then EvMRev to
  // event data 3 as above.
  UINT8 EventRecord[IpmiSelRecordSize];
  BOOLEAN HasOemRecord;
  // Add SEL Entry request data: the 16-byte record (record ID and timestamp
  // left 0 for the BMC to fill).
  UINT8 OemRecord[IpmiSelRecordSize];
};

// Which of the two templates Message (Length bytes) follows; Unknown for
// anything else (NULL, a length other than 18, other bytes).
PetTemplate PetTemplateOf(const UINT8 *Message, UINT32 Length);
// EFI_INVALID_PARAMETER, Out untouched, for a message of no known template.
EFI_STATUS MapPetToIpmi(const UINT8 *Message, UINT32 Length, PetIpmiRequests *Out);
