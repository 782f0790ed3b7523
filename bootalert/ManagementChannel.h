// The platform's channel to the management controller, installed by another
// platform driver. The interface is a table of function pointers; neither of
// the two members this driver calls receives the interface pointer.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID ManagementChannelProtocolGuid = {
    0x3C7BC880, 0x41F8, 0x4869, {0xAE, 0xFC, 0x87, 0x0A, 0x3E, 0xD2, 0x82, 0x99}};

// Sends Length bytes of Message. The driver passes (0, message, 18, 1, 2).
typedef EFI_STATUS(EFIAPI *MANAGEMENT_CHANNEL_SEND)(UINTN Channel, UINT8 *Message, UINT32 Length, UINT8 Retries,
                                                    UINT8 Mode);
// Fills *StatusWord with the channel's status word.
typedef EFI_STATUS(EFIAPI *MANAGEMENT_CHANNEL_GET_STATUS)(UINT32 *StatusWord);

struct MANAGEMENT_CHANNEL_PROTOCOL {
  VOID *Member1;  // members counted from 1, as the platform documents them
  VOID *Member2;
  MANAGEMENT_CHANNEL_SEND Send;  // member 3
  VOID *Member4;
  VOID *Member5;
  VOID *Member6;
  VOID *Member7;
  MANAGEMENT_CHANNEL_GET_STATUS GetStatus;  // member 8
};
static_assert(offsetof(MANAGEMENT_CHANNEL_PROTOCOL, Send) == 16, "Send is member 3");
static_assert(offsetof(MANAGEMENT_CHANNEL_PROTOCOL, GetStatus) == 56, "GetStatus is member 8");
