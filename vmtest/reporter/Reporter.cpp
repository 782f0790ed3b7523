// The result reporter: the EFI application the ESP boots when the driver
// ships inside the firmware. By the time it runs, the DXE core has dispatched
// the driver with the platform stand-in around it, and the boot manager has
// set "BootCurrent" to this application's option and signalled ReadyToBoot.
// The reporter only reads back what happened:
//   1. the stand-in's record (vmtest/standin/StandInRecord.h): the story, the
//      stage, the driver's dispatch and the ReadyToBoot handlers' times;
//   2. 20 ms and 100 ms stalls timed with the time-stamp counter, to turn
//      ticks into time and to hold the published TSC frequency against;
//   3. a second ReadyToBoot signal of its own (the driver must not act again);
//   4. the channel's record, what the driver left in the stage as the
//      launcher reads it (Stage.h: the boot script record when asked for,
//      the TSC frequency table, the story's HOBs, the hash protocol's calls,
//      database tokens, SPI reads, CMOS register 0x73, "K27DebugCode", the
//      console's mode, the flash window), the shared list and the
//      boot-library settings the driver published, its string packages read
//      back through the firmware's HII services, "PetAlertCfg",
//      "BootCurrent", its Boot#### option and the boot disk's raw identify
//      data;
// then prints one result line and powers off.
#include "hw/Hw.h"
#include "uefi/Uefi.h"
#include "vmtest/launcher/ResultFields.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/Stage.h"
#include "vmtest/standin/StandInRecord.h"

namespace {

ResultText Result;

VOID EFIAPI ReporterReadyToBoot(EFI_EVENT, VOID *) {}

UINT64 Difference(UINT64 Later, UINT64 Earlier) { return Later >= Earlier ? Later - Earlier : 0; }

void PutRecord(const StandInRecord *Record) {
  ResultPutStatus(&Result, "cfg", Record->StoryStatus);
  ResultPutDecimalField(&Result, "storysize", Record->StorySize);
  ResultPutDecimalField(&Result, "unknown", Record->Config.UnknownKeys);
  StagePut(&Result, &Record->Config, &Record->Stage);
  ResultPutDecimalField(&Result, "drvseen", Record->DriverImagesSeen);
  ResultPutDecimalField(&Result, "afterran", Record->AfterFileRan ? 1 : 0);
  ResultPutStatus(&Result, "drvresident", Record->DriverResident);
  ResultPutKey(&Result, "rsvpage");
  ResultPutHex(&Result, Record->ReservedPageBefore, 16);
  ResultPutChar(&Result, ':');
  ResultPutHex(&Result, Record->ReservedPageAfter, 16);
  BOOLEAN Timed = Record->DriverImagesSeen != 0 && Record->AfterFileRan;
  ResultPutDecimalField(&Result, "tdrventry", Timed ? Difference(Record->AfterFileTsc, Record->DriverLoadedTsc) : 0);
  ResultPutDecimalField(&Result, "rtbruns0", Record->HandlerRuns[0]);
  ResultPutDecimalField(&Result, "rtbruns1", Record->HandlerRuns[1]);
  ResultPutDecimalField(&Result, "rtbfirst", Record->FirstHandlerSlot);
  ResultPutDecimalField(
      &Result, "tdrvrtb",
      Record->HandlersRunInSignal == 2 ? Difference(Record->SecondHandlerStartTsc, Record->FirstHandlerEndTsc) : 0);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  // The boot manager arms a watchdog for the application; a story must end by
  // its own power-off or by the harness's time limit, never by a reset.
  Bs->SetWatchdogTimer(0, 0, 0, nullptr);

  ResultPutKey(&Result, "v");
  ResultPutDecimal(&Result, 2);
  ResultPutKey(&Result, "path");
  ResultPutText(&Result, "firmware");

  StandInRecord *Record = nullptr;
  EFI_STATUS Status = Bs->LocateProtocol(&StandInRecordGuid, nullptr, (VOID **)&Record);
  if (!EFI_ERROR(Status) && (Record->Revision != StandInRecordRevision || Record->Size != sizeof(StandInRecord))) {
    Status = EFI_INCOMPATIBLE_VERSION;
  }
  ResultPutStatus(&Result, "standin", Status);
  if (!EFI_ERROR(Status)) PutRecord(Record);

  ResultPutTscStalls(&Result, Bs);

  if (!EFI_ERROR(Status)) {
    EFI_EVENT ReadyToBoot = nullptr;
    Record->EnterPhase('A');
    EFI_STATUS EventStatus = Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReporterReadyToBoot, nullptr,
                                               &EFI_EVENT_GROUP_READY_TO_BOOT, &ReadyToBoot);
    ResultPutStatus(&Result, "rtbevent", EventStatus);
    UINT64 Start = HwReadTimestamp();
    if (!EFI_ERROR(EventStatus)) Bs->SignalEvent(ReadyToBoot);
    ResultPutDecimalField(&Result, "tagainrtb", HwReadTimestamp() - Start);
    if (!EFI_ERROR(EventStatus)) Bs->CloseEvent(ReadyToBoot);
    Record->EnterPhase('E');
    ResultPutDecimalField(&Result, "rtbrunsall", Record->HandlerRuns[0]);
    ResultPutChannelRecord(&Result, Record->Channel);
    StagePutAfterDriver(&Result, SystemTable, &Record->Config, &Record->Stage);
  }
  ResultPutDriverProtocols(&Result, Bs);

  ResultFinish(&Result, SystemTable);
}
