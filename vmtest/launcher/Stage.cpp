#include "vmtest/launcher/Stage.h"

#include "vmtest/launcher/HobListCopy.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/launcher/ResultFields.h"

void StagePlant(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result) {
  Result->PlantStatus = EFI_NOT_STARTED;
  if (!Config->PlantRecord) return;
  Result->PlantStatus = SystemTable->RuntimeServices->SetVariable(
      u"PetAlertCfg", &PetAlertVendorGuid, Config->PlantAttributes, Config->PlantSize, Config->PlantData);
}

void StageSetUp(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result) {
  HobListCopyResult Hobs = InstallHobListCopy(SystemTable, Config->PolicyHobPresent, Config->PolicyByte);
  Result->HobStatus = Hobs.Status;
  Result->HobCount = Hobs.FirmwareHobCount;
  Result->HobSize = Hobs.CopySize;
  Result->ChannelStatus = EFI_NOT_STARTED;
  if (Config->ChannelInstalled) {
    EFI_HANDLE ChannelHandle = nullptr;
    Result->ChannelStatus =
        SystemTable->BootServices->InstallProtocolInterface(&ChannelHandle, &RecordingChannelGuid, EFI_NATIVE_INTERFACE,
                                                            RecordingChannelInterface(Config->ChannelStatusWord));
  }
}

void StagePut(ResultText *Result, const StoryConfig *Config, const StageResult *Stage) {
  ResultPutKey(Result, "policy");
  if (Config->PolicyHobPresent) {
    ResultPutHex(Result, Config->PolicyByte, 2);
  } else {
    ResultPutText(Result, "none");
  }
  ResultPutKey(Result, "channel");
  ResultPutText(Result, Config->ChannelInstalled ? "on" : "off");
  ResultPutKey(Result, "status");
  ResultPutHex(Result, Config->ChannelStatusWord, 8);
  if (Config->PlantRecord) ResultPutStatus(Result, "plant", Stage->PlantStatus);
  ResultPutStatus(Result, "hob", Stage->HobStatus);
  ResultPutDecimalField(Result, "hobcount", Stage->HobCount);
  ResultPutDecimalField(Result, "hobsize", Stage->HobSize);
  if (Config->ChannelInstalled) ResultPutStatus(Result, "chaninst", Stage->ChannelStatus);
}
