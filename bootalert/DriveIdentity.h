// A hard disk's identity, "<model>_<serial>" with both fields trimmed of
// spaces: from NVMe Identify Controller data when the disk sits behind an
// NVMe pass-thru controller, else from its ATA IDENTIFY DEVICE data.
#pragma once

#include "uefi/Protocols.h"

// Model at most 40 and serial at most 20 characters: the text is at most 61.
inline constexpr UINTN DriveIdentitySize = 64;

// Buffer receives the identity, or stays an empty string when none could be read.
EFI_STATUS ReadDriveIdentity(EFI_HANDLE Handle, CHAR8 *Buffer, UINTN BufferSize);
// Writes Buffer only on success.
EFI_STATUS ReadNvmeIdentity(EFI_HANDLE Handle, CHAR8 *Buffer, UINTN BufferSize);
// One admin Identify command with the given CNS into a 4096-byte Data buffer.
EFI_STATUS NvmeIdentify(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol, UINT32 Nsid, UINT32 Cns, VOID *Data);
// Swaps bytes i and i + 1 for i = 0, 2, 4, ... while i + 1 < Length.
VOID SwapBytePairs(UINT8 *Data, UINT16 Length);
// Removes leading and trailing spaces (only 0x20) in place.
VOID TrimSpaces(CHAR8 *Text);
