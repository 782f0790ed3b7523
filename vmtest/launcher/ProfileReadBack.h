// The profile image's record (see profile/README.md) as any module finds it:
// the configuration table 16EEC434-97AE-43EE-8017-BBEF5F43E1B9, read with the
// record's layout written here from its description, not from the driver's
// headers, so that a layout the two sides disagree on shows in the harness.
#pragma once

#include "uefi/SystemTable.h"
#include "vmtest/launcher/ResultText.h"

// "absent", or "COUNT:DROPPED:CRC": the stamps held and dropped so far, and
// the CRC-32 of the stamps held (so the harness can tell that the stamps seen
// now are still the same bytes at the end).
void PutProfileMark(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Key);
// "absent", or the record's header and the stamps it holds, as hexadecimal bytes.
void PutProfileRecord(ResultText *Result, EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Key);
