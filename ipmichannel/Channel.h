// ManagementChannelProtocol over IPMI KCS: the interface this driver
// installs, its status word, and the IPMI exchange beneath Send and
// GetStatus. Neither member receives the interface pointer, so the channel's
// state is driver-wide.
#pragma once

#include "bootalert/ManagementChannel.h"
#include "uefi/SystemTable.h"

// The status word (GetStatus). Ready is exactly bits 7 and 8.
inline constexpr UINT32 ChannelNoDevice = 1u << 0;  // the KCS status register reads 0xFF
inline constexpr UINT32 ChannelNoAnswer =
    1u << 1;  // a phase timed out: the BMC does not answer (for the rest of the boot)
inline constexpr UINT32 ChannelInterfaceFault = 1u << 2;  // the last exchange met the ERROR state or a BMC abort
inline constexpr UINT32 ChannelCompletionCode = 1u
                                                << 3;  // the last response's completion code was not 0 (in bits 16-23)
inline constexpr UINT32 ChannelBadResponse = 1u
                                             << 4;  // the last response was too short, too long, or for another request
inline constexpr UINT32 ChannelBudgetSpent = 1u << 5;  // the boot's KCS wait budget is spent (for the rest of the boot)
inline constexpr UINT32 ChannelHung =
    1u << 6;  // the error exit did not bring the interface back (for the rest of the boot)
inline constexpr UINT32 ChannelPresent = 1u << 7;   // a KCS interface answers at the I/O base
inline constexpr UINT32 ChannelAnswered = 1u << 8;  // the last exchange completed with completion code 0
inline constexpr UINT32 ChannelReady = ChannelPresent | ChannelAnswered;
inline constexpr UINT32 ChannelCompletionCodeShift = 16;  // bits 16-23: the last completion code other than 0
inline constexpr UINT32 ChannelKcsCodeShift = 24;         // bits 24-31: the KCS status code of the last error exit
// The bits that keep the channel closed for the rest of the boot.
inline constexpr UINT32 ChannelClosedBits = ChannelNoAnswer | ChannelBudgetSpent | ChannelHung;

// Send's Retries is capped here.
inline constexpr UINT8 ChannelMaxRetries = 3;

// Installs the protocol on a new handle; the image entry's status.
EFI_STATUS IpmiChannelEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The installed interface (for tests): its members, counted from 1.
MANAGEMENT_CHANNEL_PROTOCOL *IpmiChannelInterface(void);

// Member 8. EFI_INVALID_PARAMETER for NULL; otherwise EFI_SUCCESS with the
// word the latest exchange left. Before the boot's first exchange it makes
// one: Get Device ID.
EFI_STATUS EFIAPI IpmiChannelGetStatus(UINT32 *StatusWord);
// Member 3. Channel must be 0 (the system interface); Message one of the
// two PET templates, Length 18. Retries: how often a request is sent again
// after a fault the BMC recovered from (at most ChannelMaxRetries). Mode is
// not used. EFI_SUCCESS when the BMC took every request.
EFI_STATUS EFIAPI IpmiChannelSend(UINTN Channel, UINT8 *Message, UINT32 Length, UINT8 Retries, UINT8 Mode);

// One IPMI request over KCS: EFI_SUCCESS with the response's data bytes
// (after the completion code) in Data when the BMC answered with
// completion code 0. Updates the status word.
EFI_STATUS IpmiChannelExchange(UINT8 NetFn, UINT8 Command, const UINT8 *RequestData, UINTN RequestLength, UINT8 *Data,
                               UINTN DataCapacity, UINTN *DataLength);
// The status word as GetStatus would report it, without a probe.
UINT32 IpmiChannelStatusWord(void);
