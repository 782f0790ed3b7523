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
//   5. when the stand-in installed no channel of its own (channel=off), the
//      ManagementChannelProtocol the platform's channel driver installed, as
//      any other module finds it: its handles and what its GetStatus answers,
//      and with chansend= a message sent through it;
//   6. with kcs= lines in the story, its own KCS exchanges with the BMC
//      (KcsProbe.h), each phase timed;
// then prints one result line and powers off.
#include "hw/Hw.h"
#include "uefi/Uefi.h"
#include "vmtest/launcher/ResultFields.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/Stage.h"
#include "vmtest/reporter/KcsProbe.h"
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

// "chanhandles=N", "chanstatus=STATUS:WORD" and "tchanstatus=TICKS": the
// platform's channel as another module finds it, and how long its GetStatus
// took. With chansend= in the story, the reporter then sends that message
// itself, as the driver does (0, message, length, 1, 2), and asks again:
// "chansend=STATUS", "tchansend=TICKS", "chanafter=STATUS:WORD". Members are
// counted from 1 and take no interface pointer: Send is member 3, GetStatus
// member 8.
void PutChannelStatus(const CHAR8 *Key, VOID **Members, const CHAR8 *TicksKey) {
  typedef EFI_STATUS(EFIAPI * GetStatusMember)(UINT32 * StatusWord);
  UINT32 Word = 0;
  UINT64 Start = HwReadTimestamp();
  EFI_STATUS Status = ((GetStatusMember)Members[7])(&Word);
  UINT64 Ticks = HwReadTimestamp() - Start;
  ResultPutKey(&Result, Key);
  ResultPutHex(&Result, Status, 16);
  ResultPutChar(&Result, ':');
  ResultPutHex(&Result, Word, 8);
  if (TicksKey != nullptr) ResultPutDecimalField(&Result, TicksKey, Ticks);
}

void PutPlatformChannel(EFI_BOOT_SERVICES *Bs, const StoryConfig *Config) {
  typedef EFI_STATUS(EFIAPI * SendMember)(UINTN Channel, UINT8 * Message, UINT32 Length, UINT8 Retries, UINT8 Mode);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_GUID Guid = RecordingChannelGuid;
  if (!EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) Bs->FreePool(Handles);
  ResultPutDecimalField(&Result, "chanhandles", Count);
  VOID **Members = nullptr;
  EFI_STATUS Status = Bs->LocateProtocol(&Guid, nullptr, (VOID **)&Members);
  if (EFI_ERROR(Status)) {
    ResultPutStatus(&Result, "chanstatus", Status);
    return;
  }
  PutChannelStatus("chanstatus", Members, "tchanstatus");
  if (Config->ChannelSendSize == 0) return;
  UINT8 Message[sizeof(Config->ChannelSend)];
  for (UINTN Index = 0; Index < Config->ChannelSendSize; Index++) Message[Index] = Config->ChannelSend[Index];
  UINT64 Start = HwReadTimestamp();
  Status = ((SendMember)Members[2])(0, Message, (UINT32)Config->ChannelSendSize, 1, 2);
  ResultPutDecimalField(&Result, "tchansend", HwReadTimestamp() - Start);
  ResultPutStatus(&Result, "chansend", Status);
  PutChannelStatus("chanafter", Members, nullptr);
}

// The story's requests to the BMC, after everything else was read: the
// driver's handler has long run, so the exchanges are the reporter's alone.
void PutKcsExchanges(EFI_BOOT_SERVICES *Bs, const StoryConfig *Config) {
  if (Config->KcsRequestCount == 0) return;
  // Every wait gives up after about a second: far beyond any BMC's answer,
  // short enough for a story with no BMC.
  UINT64 Start = HwReadTimestamp();
  Bs->Stall(10000);
  UINT64 LimitTicks = (HwReadTimestamp() - Start) * 100;
  for (UINTN Index = 0; Index < Config->KcsRequestCount; Index++) {
    KcsProbeExchange Exchange;
    KcsProbeRun(Config->KcsRequests[Index], Config->KcsRequestSizes[Index], LimitTicks, &Exchange);
    KcsProbePut(&Result, &Exchange);
  }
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
    if (!Record->Config.ChannelInstalled) PutPlatformChannel(Bs, &Record->Config);
    PutKcsExchanges(Bs, &Record->Config);
  }
  ResultPutDriverProtocols(&Result, Bs);

  ResultFinish(&Result, SystemTable);
}
