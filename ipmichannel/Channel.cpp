#include "ipmichannel/Channel.h"

#include "firmware/DriverState.h"
#include "firmware/Services.h"
#include "ipmichannel/Kcs.h"
#include "ipmichannel/PetMapping.h"
#include "platform/ChannelSettings.h"
#include "text/Memory.h"

namespace {

DRIVER_GLOBAL MANAGEMENT_CHANNEL_PROTOCOL Interface;
DRIVER_GLOBAL EFI_HANDLE InterfaceHandle;
// The status word after the latest exchange (0 before the first).
DRIVER_GLOBAL UINT32 Word;
// The BMC answered a Platform Event Message with "invalid command": its
// events go in as SEL records from then on.
DRIVER_GLOBAL BOOLEAN EventMessageRefused;

// The longest request: network function, command and a whole SEL record.
constexpr UINTN RequestCapacity = 2 + IpmiSelRecordSize;
// Completion code "node busy": the BMC did not take the request and asks
// for it again later.
constexpr UINT8 CompletionNodeBusy = 0xC0;
// Completion code "invalid command": the BMC does not implement the request.
constexpr UINT8 CompletionInvalidCommand = 0xC1;

// The members the alert driver never calls answer EFI_UNSUPPORTED. They take
// no arguments: under the UEFI calling convention the caller owns the
// argument area, so whatever a call passes is harmless.
EFI_STATUS EFIAPI UnsupportedMember() { return EFI_UNSUPPORTED; }

// The word after an exchange that ended in Bits; the bits that close the
// channel stay once set.
void Settle(UINT32 Bits) { Word = (Word & ChannelClosedBits) | Bits; }

EFI_STATUS Exchange(UINT8 NetFn, UINT8 Command, const UINT8 *RequestData, UINTN RequestLength, UINT8 *Data,
                    UINTN DataCapacity, UINTN *DataLength, BOOLEAN *Retryable) {
  *Retryable = FALSE;
  *DataLength = 0;
  if (Word & ChannelClosedBits) return EFI_NOT_READY;
  if (!KcsPresent(KcsIoBase)) {
    Settle(ChannelNoDevice);
    return EFI_NOT_FOUND;
  }
  if (RequestLength + 2 > RequestCapacity) return EFI_BAD_BUFFER_SIZE;
  UINT8 Request[RequestCapacity];
  Request[0] = (UINT8)(NetFn << 2);  // LUN 0
  Request[1] = Command;
  if (RequestLength != 0) MemCopy(&Request[2], RequestData, RequestLength);

  UINT8 Response[KcsResponseCapacity];
  KcsTransferResult Transfer = KcsTransfer(KcsIoBase, Request, RequestLength + 2, Response);
  UINT32 Code = Transfer.ErrorCodeRead ? (UINT32)Transfer.ErrorCode << ChannelKcsCodeShift : 0;
  switch (Transfer.Result) {
    case KcsOk:
      break;
    case KcsNoDevice:
      Settle(ChannelNoDevice);
      return EFI_NOT_FOUND;
    case KcsTimeout:
      Settle(ChannelPresent | ChannelNoAnswer);
      return EFI_TIMEOUT;
    case KcsBudgetSpent:
      Settle(ChannelPresent | ChannelBudgetSpent);
      return EFI_TIMEOUT;
    case KcsStateFault:
      Settle(ChannelPresent | ChannelInterfaceFault | Code);
      *Retryable = TRUE;
      return EFI_DEVICE_ERROR;
    case KcsOverlong:
      Settle(ChannelPresent | ChannelBadResponse | Code);
      return EFI_PROTOCOL_ERROR;
    case KcsHung:
    default:
      Settle(ChannelPresent | ChannelInterfaceFault | ChannelHung);
      return EFI_DEVICE_ERROR;
  }

  // Network function (the request's + 1) and LUN, command, completion code.
  if (Transfer.ResponseLength < 3 || Response[0] != (UINT8)((NetFn + 1) << 2) || Response[1] != Command) {
    Settle(ChannelPresent | ChannelBadResponse);
    return EFI_PROTOCOL_ERROR;
  }
  UINT8 Completion = Response[2];
  if (Completion != 0) {
    Settle(ChannelPresent | ChannelCompletionCode | (UINT32)Completion << ChannelCompletionCodeShift);
    *Retryable = Completion == CompletionNodeBusy;
    return EFI_DEVICE_ERROR;
  }
  UINTN Length = Transfer.ResponseLength - 3;
  if (Length > DataCapacity) Length = DataCapacity;
  if (Length != 0) MemCopy(Data, &Response[3], Length);
  *DataLength = Length;
  Settle(ChannelReady);
  return EFI_SUCCESS;
}

EFI_STATUS ExchangeWithRetries(UINT8 NetFn, UINT8 Command, const UINT8 *RequestData, UINTN RequestLength,
                               UINT8 Retries) {
  if (Retries > ChannelMaxRetries) Retries = ChannelMaxRetries;
  UINT8 Data[KcsResponseCapacity];
  UINTN DataLength = 0;
  BOOLEAN Retryable = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Attempt = 0; Attempt <= Retries; Attempt++) {
    Status = Exchange(NetFn, Command, RequestData, RequestLength, Data, sizeof(Data), &DataLength, &Retryable);
    if (!Retryable) break;
  }
  return Status;
}

}  // namespace

EFI_STATUS IpmiChannelExchange(UINT8 NetFn, UINT8 Command, const UINT8 *RequestData, UINTN RequestLength, UINT8 *Data,
                               UINTN DataCapacity, UINTN *DataLength) {
  BOOLEAN Retryable = FALSE;
  return Exchange(NetFn, Command, RequestData, RequestLength, Data, DataCapacity, DataLength, &Retryable);
}

UINT32 IpmiChannelStatusWord(void) { return Word; }

EFI_STATUS EFIAPI IpmiChannelGetStatus(UINT32 *StatusWord) {
  if (StatusWord == nullptr) return EFI_INVALID_PARAMETER;
  if (Word == 0) {
    // No exchange yet this boot: Get Device ID, the smallest request every
    // BMC answers. Later the word is what the latest exchange left.
    UINT8 Data[KcsResponseCapacity];
    UINTN DataLength = 0;
    IpmiChannelExchange(IpmiNetFnApp, IpmiCmdGetDeviceId, nullptr, 0, Data, sizeof(Data), &DataLength);
  }
  *StatusWord = Word;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpmiChannelSend(UINTN Channel, UINT8 *Message, UINT32 Length, UINT8 Retries, UINT8) {
  PetIpmiRequests Requests;
  if (Channel != 0) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(MapPetToIpmi(Message, Length, &Requests))) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (!EventMessageRefused) {
    Status = ExchangeWithRetries(IpmiNetFnSensorEvent, IpmiCmdPlatformEvent, Requests.Event, sizeof(Requests.Event),
                                 Retries);
    EventMessageRefused =
        (Word & ChannelCompletionCode) && (UINT8)(Word >> ChannelCompletionCodeShift) == CompletionInvalidCommand;
  }
  if (EventMessageRefused) {
    Status = ExchangeWithRetries(IpmiNetFnStorage, IpmiCmdAddSelEntry, Requests.EventRecord,
                                 sizeof(Requests.EventRecord), Retries);
  }
  if (EFI_ERROR(Status) || !Requests.HasOemRecord) return Status;
  return ExchangeWithRetries(IpmiNetFnStorage, IpmiCmdAddSelEntry, Requests.OemRecord, sizeof(Requests.OemRecord),
                             Retries);
}

MANAGEMENT_CHANNEL_PROTOCOL *IpmiChannelInterface(void) { return &Interface; }

EFI_STATUS IpmiChannelEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SaveServiceTables(ImageHandle, SystemTable);
  VOID *Unsupported = (VOID *)&UnsupportedMember;
  Interface.Member1 = Unsupported;
  Interface.Member2 = Unsupported;
  Interface.Send = IpmiChannelSend;
  Interface.Member4 = Unsupported;
  Interface.Member5 = Unsupported;
  Interface.Member6 = Unsupported;
  Interface.Member7 = Unsupported;
  Interface.GetStatus = IpmiChannelGetStatus;
  InterfaceHandle = nullptr;
  return TheBootServices->InstallProtocolInterface(&InterfaceHandle, &ManagementChannelProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Interface);
}
