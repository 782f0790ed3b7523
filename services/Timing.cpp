#include "services/Timing.h"

#include "firmware/DriverState.h"
#include "firmware/Hob.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "platform/Settings.h"
#include "services/RegisterAccess.h"
#include "text/Cpu.h"
#include "text/Memory.h"

DRIVER_GLOBAL UINT64 TscFrequency;
DRIVER_GLOBAL UINT16 SmbusIoBase;

UINT64 MeasureTscFrequency(void) {
  const UINT16 Port = (UINT16)(PmIoBase + 8);
  // The bits a reading of the timer may have set.
  const UINT32 Width = PmTimerWidth >= 32 ? 0xFFFFFFFFu : (1u << PmTimerWidth) - 1;
  const UINT32 Start = PortIn32(Port);
  if ((Start & ~Width) != 0) return 0;
  const UINT64 Tsc0 = CpuReadTimestamp();
  // D = Start + 3579 - Now turns negative in the timer's width, its top valid
  // bit set, at the first reading 3580 ticks or more after Start; a wrap of
  // the counter during the wait cancels out in the subtraction.
  const UINT32 Passed = 1u << (PmTimerWidth - 1);
  // Long spacings while the timer reads as it did first; none once it moved.
  UINT32 Spacings = 0;
  BOOLEAN Moved = FALSE;
  for (UINT32 Readings = 1;; Readings++) {
    const UINT32 Now = PortIn32(Port);
    if ((Now & ~Width) != 0) return 0;
    if (((Start + CalibrationTicks - Now) & Passed) != 0) break;
    if (Readings == CalibrationReadLimit) return 0;
    if (!Moved && Now == Start) {
      if (Spacings == TimerStuckSpacings) return 0;
      Spacings++;
      for (UINT32 Spin = 1; Spin < TimerStuckSpins; Spin++) CpuSpinWait();
    } else {
      Moved = TRUE;
    }
    CpuSpinWait();
  }
  return MultiplyU64ByU32(CpuReadTimestamp() - Tsc0, 1000);
}

EFI_STATUS TscFrequencyStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  VOID *Table = nullptr;
  // A table that an earlier module published is used as it is; nothing is
  // measured. An entry without a table to read counts as none.
  if (!EFI_ERROR(LookupConfigurationTable(&TscFrequencyTableGuid, &Table)) && Table != nullptr) {
    TscFrequency = LoadUint64(Table);
    return EFI_SUCCESS;
  }
  // Measured first, so the value is kept even when no block can be had.
  // A frequency of 0 is no frequency: nothing is published.
  TscFrequency = MeasureTscFrequency();
  if (TscFrequency == 0) return EFI_SUCCESS;
  UINT64 *Block = (UINT64 *)PoolAlloc(sizeof(UINT64));
  if (Block == nullptr) return EFI_SUCCESS;
  StoreUint64(Block, TscFrequency);
  // Never freed once published; a table the firmware did not take would
  // only be lost memory.
  if (EFI_ERROR(TheBootServices->InstallConfigurationTable(&TscFrequencyTableGuid, Block))) PoolFree(Block);
  return EFI_SUCCESS;
}

EFI_STATUS SmbusBaseStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // An absent or disabled controller reads as all ones or 0. Otherwise the
  // I/O-space indicator and the other bits below bit 5 are cleared.
  const UINT16 Low = (UINT16)PciExpressRead32(SmbusBaseRegisterOffset);
  if (Low != 0 && Low != 0xFFFF) SmbusIoBase = (UINT16)(Low & 0xFFE0);
  return EFI_SUCCESS;
}
