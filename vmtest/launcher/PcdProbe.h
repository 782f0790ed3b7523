// The launcher's look at the firmware's own configuration database
// (mode=pcdprobe): how its GetNextToken answers for a space it does not
// know, for numbers a known space does not hold, for a held token and for
// the last one; every space GetNextTokenSpace names with its tokens; and
// GetSize and the Get member of that size of the held tokens of one known
// space, and Get32 and Get64 of its first token whatever its size.
//
// The answers come out as lines between markers, each written as soon as
// its calls returned, so that a call that never returns still leaves the
// lines before it in the serial log:
//   @@BDA-PCDNEXT@@   GetNextToken for a space it does not know and the
//                     walks over the probed space and that one, timed
//   @@BDA-PCDMISS@@   GetNextToken from numbers the probed space does not
//                     hold, and from its first and last token
//   @@BDA-PCDSPACES@@ the spaces the database names, and its tokens in each
//   @@BDA-PCDSIZE@@   GetSize of every held token of the probed space
//   @@BDA-PCDVALUE@@  Get8 and GetBool, Get16, Get32 or Get64 (by that
//                     size) of each of them
//   @@BDA-PCDCROSS@@  Get32 and Get64 of the first one
// What they showed is in vmtest/README.md ("What the firmware's
// configuration database answers").
#pragma once

#include "uefi/SystemTable.h"
#include "vmtest/launcher/ResultText.h"

// Runs the probe through the EFI_PCD_PROTOCOL found by LocateProtocol and
// writes the lines above through ConOut. Result is the caller's buffer,
// reused for each line.
void PcdProbeRun(EFI_SYSTEM_TABLE *SystemTable, ResultText *Result);
