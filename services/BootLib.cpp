#include "services/BootLib.h"

#include "firmware/DriverState.h"
#include "firmware/Events.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "services/FirmwareVersion.h"
#include "services/Hii.h"
#include "strings/StringPackages.h"
#include "text/Memory.h"

DRIVER_GLOBAL EFI_HII_HANDLE BootLibHiiHandle;

namespace {
// The peer watch. The notify function closes the event itself when the peer
// appears, possibly while RegisterProtocolArrival is still signalling it
// during start-up, before the event has even been handed back. It therefore
// records that the watch has ended, and nothing closes the event again.
DRIVER_GLOBAL EFI_EVENT BootLibPeerWatch;
DRIVER_GLOBAL BOOLEAN BootLibPeerWatchEnded;
DRIVER_GLOBAL VOID *BootLibPeerRegistration;

// The version texts and the strings that show them.
struct VersionString {
  INT32 Kind;
  EFI_STRING_ID StringId;
};
constexpr VersionString VersionStrings[] = {{FirmwareBiosVersion, BootLibBiosVersionString},
                                            {FirmwareBoardId, BootLibBoardIdString},
                                            {FirmwareCoreVersion, BootLibCoreVersionString}};
// Characters of a version text, terminator included.
constexpr UINTN VersionTextCapacity = 32;
}  // namespace

EFI_STATUS PublishBootLibSettings(void) {
  VOID *Existing = nullptr;
  EFI_STATUS Status = TheBootServices->LocateProtocol(&BootLibSettingsProtocolGuid, nullptr, &Existing);
  if (!EFI_ERROR(Status)) return Status;  // another module published its settings

  BOOT_LIB_SETTINGS *Record = static_cast<BOOT_LIB_SETTINGS *>(PoolAllocZero(sizeof(BOOT_LIB_SETTINGS)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Record, &BootLibDefaultSettings, sizeof(BOOT_LIB_SETTINGS));
  EFI_HANDLE Handle = nullptr;
  Status =
      TheBootServices->InstallProtocolInterface(&Handle, &BootLibSettingsProtocolGuid, EFI_NATIVE_INTERFACE, Record);
  if (EFI_ERROR(Status)) {
    PoolFree(Record);
    return Status;
  }
  return EFI_SUCCESS;
}

void SetVersionStrings(EFI_HII_HANDLE HiiHandle) {
  for (const VersionString &Entry : VersionStrings) {
    CHAR16 Text[VersionTextCapacity];
    UINTN Size = VersionTextCapacity;
    // A text that cannot be read or does not fit leaves the default.
    if (EFI_ERROR(GetFirmwareVersionText(Entry.Kind, &Size, Text))) continue;
    SetStringInAllLanguages(HiiHandle, Entry.StringId, Text);
  }
}

EFI_STATUS BootLibStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_STATUS Status = PublishBootLibSettings();
  if (EFI_ERROR(Status)) return Status;

  BootLibHiiHandle = HiiRegisterPackages(&BootLibStringsGuid, ImageHandle, BootLibStrings, nullptr);
  if (BootLibHiiHandle == nullptr) return EFI_ABORTED;
  SetVersionStrings(BootLibHiiHandle);

  // The first signal comes from inside RegisterProtocolArrival: a peer that is
  // already there ends the watch before the event is returned.
  EFI_EVENT Watch = RegisterProtocolArrival(&BootLibPeerProtocolGuid, TPL_CALLBACK, BootLibPeerArrived, nullptr,
                                            &BootLibPeerRegistration);
  if (!BootLibPeerWatchEnded) BootLibPeerWatch = Watch;
  return EFI_SUCCESS;
}

EFI_STATUS BootLibShutdown(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (BootLibPeerWatch != nullptr && !BootLibPeerWatchEnded) {
    TheBootServices->CloseEvent(BootLibPeerWatch);
    BootLibPeerWatchEnded = TRUE;
  }
  BootLibPeerWatch = nullptr;
  return EFI_SUCCESS;
}

VOID EFIAPI BootLibPeerArrived(EFI_EVENT Event, VOID *) {
  VOID *Peer = nullptr;
  // Only exactly EFI_SUCCESS ends the watch; after a warning it waits on.
  if (TheBootServices->LocateProtocol(&BootLibPeerProtocolGuid, nullptr, &Peer) != EFI_SUCCESS) return;
  TheBootServices->CloseEvent(Event);
  BootLibPeerWatchEnded = TRUE;
  BootLibPeerWatch = nullptr;
}
