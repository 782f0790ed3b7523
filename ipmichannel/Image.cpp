// The image entry of IpmiChannelDxe.efi (compiled into that image only: the
// host build links the alert driver's entry of the same name).
#include "ipmichannel/Channel.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return IpmiChannelEntry(ImageHandle, SystemTable);
}
