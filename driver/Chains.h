// The ordered start-up and shut-down chains of the image entry.
//
// Each position is filled by the service layer that owns it. A position whose
// layer is not part of this image yet holds no routine and is passed over;
// the order of the positions never changes. No step's status is examined.
#pragma once

#include "uefi/SystemTable.h"

typedef EFI_STATUS (*DriverStepRoutine)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef EFI_STATUS (*DriverPlainStepRoutine)(void);  // a step that takes no arguments

struct DriverStep {
  const char *Name;
  DriverStepRoutine Routine;                      // NULL: the position's layer is not built in
  DriverPlainStepRoutine PlainRoutine = nullptr;  // instead of Routine, for a step without arguments
};

inline constexpr UINTN StartupStepCount = 17;
inline constexpr UINTN ShutdownStepCount = 7;
extern const DriverStep StartupSteps[StartupStepCount];
extern const DriverStep ShutdownSteps[ShutdownStepCount];

// Both run every step in order and always return EFI_SUCCESS.
EFI_STATUS RunStartupSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunShutdownSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
