// SMM communication and the lock-time protocols, from the PI specification's
// SMM (Management Mode) volume.
//
// EFI_SMM_COMMUNICATION_PROTOCOL lives in the boot-services protocol
// database: Communicate hands a buffer that starts with an
// EFI_SMM_COMMUNICATE_HEADER to the SMM handler registered for its
// HeaderGuid. The ready-to-lock and end-of-boot-time protocols carry no
// interface worth calling; their installation is the signal.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_SMM_COMMUNICATION_PROTOCOL_GUID = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// The header of every message; MessageLength bytes of message follow it.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
};
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16, "SMM communicate header layout");
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24, "SMM communicate header layout");

struct EFI_SMM_COMMUNICATION_PROTOCOL;
// CommBuffer: the header and the message; *CommSize: its size in bytes (NULL:
// the header's MessageLength decides). The status says whether the message
// reached SMM; what the handler made of it is written into the message.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8, "SMM communication protocol layout");

// Boot services database: the platform is about to lock SMM.
inline constexpr EFI_GUID EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
// SMM database: SMM is being locked.
inline constexpr EFI_GUID EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
// SMM database: boot time ends (ExitBootServices, or a legacy boot).
inline constexpr EFI_GUID SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
inline constexpr EFI_GUID SMM_LEGACY_BOOT_PROTOCOL_GUID = {
    0x85A8AB57, 0x0644, 0x4110, {0x85, 0x0F, 0x98, 0x13, 0x22, 0x04, 0x70, 0x70}};
