// The stage a story sets for the driver before it starts, the same whether
// the launcher loads the driver or the firmware dispatches it: the HOB list
// copy with the story's policy HOB, and the recording management channel.
// Each piece the platform provides to the driver in a story is added here,
// so that both paths present it alike.
#pragma once

#include "uefi/SystemTable.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/StoryConfig.h"

struct StageResult {
  EFI_STATUS PlantStatus;  // EFI_NOT_STARTED when the story plants no record
  EFI_STATUS HobStatus;
  UINTN HobCount;            // the firmware's HOBs copied
  UINTN HobSize;             // bytes of the copy
  EFI_STATUS ChannelStatus;  // EFI_NOT_STARTED when the story leaves the channel out
};

// Writes the "PetAlertCfg" the story plants, if any, as an operating system
// could; comes before anything reads the variable.
void StagePlant(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result);
// Installs the HOB list copy and, unless the story says channel=off, the
// recording management channel on a new handle.
void StageSetUp(EFI_SYSTEM_TABLE *SystemTable, const StoryConfig *Config, StageResult *Result);
// The story's choices and the stage's statuses: "policy", "channel",
// "status", "plant" (when planted), "hob", "hobcount", "hobsize" and
// "chaninst" (when installed).
void StagePut(ResultText *Result, const StoryConfig *Config, const StageResult *Stage);
