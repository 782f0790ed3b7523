#include "ipmichannel/PetMapping.h"

#include "bootalert/Alert.h"
#include "platform/ChannelSettings.h"
#include "text/Memory.h"

namespace {

// PET fields by byte (ASF push message with PET data).
constexpr UINTN PetSensorType = 4;
constexpr UINTN PetEventType = 5;
constexpr UINTN PetEventOffset = 6;
constexpr UINTN PetSeverity = 8;
constexpr UINTN PetSensorNumber = 10;
constexpr UINTN PetEventData1 = 13;
constexpr UINTN PetEventData2 = 14;
// Bytes 15 to 17 (PetEventData3..5 of bootalert/Alert.h) are free in the
// changed template: the device kinds.
constexpr UINTN PetChangedFixedBytes = PetEventData3;

}  // namespace

PetTemplate PetTemplateOf(const UINT8 *Message, UINT32 Length) {
  if (Message == nullptr || Length != PetMessageSize) return PetTemplateUnknown;
  if (MemCompare(Message, PetMessageSame, PetMessageSize) == 0) return PetTemplatePlain;
  if (MemCompare(Message, PetMessageChanged, PetChangedFixedBytes) == 0) return PetTemplateChanged;
  return PetTemplateUnknown;
}

EFI_STATUS MapPetToIpmi(const UINT8 *Message, UINT32 Length, PetIpmiRequests *Out) {
  PetTemplate Template = PetTemplateOf(Message, Length);
  if (Template == PetTemplateUnknown || Out == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN Changed = Template == PetTemplateChanged;
  MemZero(Out, sizeof(*Out));
  Out->Template = Template;

  UINT8 *Event = Out->Event;
  Event[0] = IpmiGeneratorBios;  // the PET's entity is the BIOS (0x22)
  Event[1] = IpmiEventMessageRevision;
  Event[2] = Message[PetSensorType];
  Event[3] = Message[PetSensorNumber] == 0xFF ? BootProgressSensorNumber : Message[PetSensorNumber];
  Event[4] = Message[PetEventType] & 0x7F;  // bit 7 clear: an assertion
  Event[5] = (UINT8)(IpmiData2SensorSpecific | (Changed ? IpmiData3Oem : 0) | (Message[PetEventOffset] & 0x0F));
  Event[6] = Message[PetEventData2];
  Event[7] = Changed ? Message[PetEventData3] : IpmiDataUnspecified;

  UINT8 *EventRecord = Out->EventRecord;
  EventRecord[2] = IpmiSystemEventRecordType;
  EventRecord[7] = Event[0];  // generator ID: the software ID, then channel 0 and LUN 0
  EventRecord[8] = 0x00;
  MemCopy(&EventRecord[9], &Event[1], IpmiPlatformEventSize - 1);

  if (Changed) {
    UINT8 *Record = Out->OemRecord;
    Out->HasOemRecord = TRUE;
    // Bytes 0-1 record ID and 3-6 timestamp stay 0: the BMC sets them.
    Record[2] = IpmiOemRecordType;
    Record[7] = (UINT8)OemManufacturerId;
    Record[8] = (UINT8)(OemManufacturerId >> 8);
    Record[9] = (UINT8)(OemManufacturerId >> 16);
    Record[10] = Message[PetEventData3];
    Record[11] = Message[PetEventData4];
    Record[12] = Message[PetEventData5];
    Record[13] = Message[PetSeverity];
    Record[14] = Message[PetEventData1];
    Record[15] = Message[PetEventData2];
  }
  return EFI_SUCCESS;
}
