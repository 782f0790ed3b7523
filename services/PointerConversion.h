// Registration of the driver's pointer variables with the platform's
// PointerConversionProtocol, so that a runtime image's pointers are converted
// when the firmware switches to virtual addressing.
//
// Only a runtime image (loaded with ImageCodeType EfiRuntimeServicesCode)
// registers anything; a boot-services image and an image in SMM never do.
// When the protocol is not there at start-up, a protocol-arrival watch waits
// for it and registers the protocol pointer itself once it comes.
#pragma once

#include "uefi/SystemTable.h"

// The PointerConversionProtocol, provided by another platform module. Its
// interface is a table of function pointers; the driver calls only the 3rd
// and 4th members, with one argument and no interface pointer.
inline constexpr EFI_GUID PointerConversionProtocolGuid = {
    0x1C2E4602, 0xE3BA, 0x4B07, {0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A}};

// Address: the address of a pointer variable. Register: from now on the
// pointer stored there is converted with the switch to virtual addressing.
// Unregister: a registration made before is withdrawn.
typedef EFI_STATUS(EFIAPI *POINTER_CONVERSION_REGISTER)(VOID **Address);
typedef EFI_STATUS(EFIAPI *POINTER_CONVERSION_UNREGISTER)(VOID **Address);

struct POINTER_CONVERSION_PROTOCOL {
  VOID *Member1;  // members counted from 1
  VOID *Member2;
  POINTER_CONVERSION_REGISTER RegisterPointer;      // member 3
  POINTER_CONVERSION_UNREGISTER UnregisterPointer;  // member 4
};
static_assert(offsetof(POINTER_CONVERSION_PROTOCOL, RegisterPointer) == 16, "RegisterPointer is member 3");
static_assert(offsetof(POINTER_CONVERSION_PROTOCOL, UnregisterPointer) == 24, "UnregisterPointer is member 4");

// TRUE when the driver's own image was loaded with ImageCodeType
// EfiRuntimeServicesCode. Set by PointerConversionStartup outside SMM.
extern BOOLEAN IsRuntimeImage;
// The protocol, NULL until found. Registered itself once found.
extern POINTER_CONVERSION_PROTOCOL *ThePointerConversion;

// Start-up step 9: nothing in SMM; otherwise decides IsRuntimeImage and finds
// the protocol (registering its own pointer) or starts waiting for it.
EFI_STATUS PointerConversionStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Shut-down step 6: stops waiting if the wait is still on; otherwise
// withdraws the registration of the protocol pointer (runtime image only).
EFI_STATUS PointerConversionShutdown(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// EFI_ABORTED, doing nothing, without the protocol or outside a runtime
// image; otherwise the status of the protocol's member 3 / member 4.
EFI_STATUS RegisterConvertedPointer(VOID **Address);
EFI_STATUS UnregisterConvertedPointer(VOID **Address);
