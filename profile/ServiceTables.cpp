// The profile build's copies of the boot services and runtime services
// tables. Each typed member of a copy is a trampoline with exactly the
// member's type: it stamps the begin of the call, calls the same member of
// the firmware's table (read at the time of the call, so a firmware that
// patches its own table is followed), stamps the end with the result and
// hands the result back. Nothing else about the call changes.
#include "firmware/DriverState.h"
#include "profile/Profile.h"
#include "profile/ServiceMembers.h"
#include "text/Memory.h"

namespace {

DRIVER_GLOBAL EFI_BOOT_SERVICES *FirmwareBootServices;
DRIVER_GLOBAL EFI_RUNTIME_SERVICES *FirmwareRuntimeServices;
DRIVER_GLOBAL EFI_BOOT_SERVICES WrappedBootServices;
DRIVER_GLOBAL EFI_RUNTIME_SERVICES WrappedRuntimeServices;
DRIVER_GLOBAL BOOLEAN RecordPublished;

template <typename Table>
Table *FirmwareTable();
template <>
EFI_BOOT_SERVICES *FirmwareTable<EFI_BOOT_SERVICES>() {
  return FirmwareBootServices;
}
template <>
EFI_RUNTIME_SERVICES *FirmwareTable<EFI_RUNTIME_SERVICES>() {
  return FirmwareRuntimeServices;
}

template <typename Table>
constexpr ProfileClass ClassOf();
template <>
constexpr ProfileClass ClassOf<EFI_BOOT_SERVICES>() {
  return ProfileClassBootService;
}
template <>
constexpr ProfileClass ClassOf<EFI_RUNTIME_SERVICES>() {
  return ProfileClassRuntimeService;
}

template <typename Table, UINTN Offset, typename Result, typename... Arguments>
Result EFIAPI Trampoline(Arguments... Values) {
  typedef Result(EFIAPI * Member)(Arguments...);
  const Member Firmware = *(const Member *)((const UINT8 *)FirmwareTable<Table>() + Offset);
  constexpr UINT16 Point =
      ProfilePoint(ClassOf<Table>(), (UINT8)((Offset - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *)));
  return ProfileTimedCall(Point, [&]() { return Firmware(Values...); });
}

// The slot of the copy for a member of each kind: a trampoline for a typed
// member; the firmware's own pointer for an untyped slot and for a member
// with a variable argument list, whose arguments cannot be passed on.
template <typename Table, UINTN Offset, typename Result, typename... Arguments>
auto SlotFor(Result(EFIAPI *)(Arguments...)) -> Result(EFIAPI *)(Arguments...) {
  return &Trampoline<Table, Offset, Result, Arguments...>;
}
template <typename Table, UINTN Offset, typename Result, typename... Arguments>
auto SlotFor(Result(EFIAPI *Firmware)(Arguments..., ...)) -> Result(EFIAPI *)(Arguments..., ...) {
  return Firmware;
}
template <typename Table, UINTN Offset>
VOID *SlotFor(VOID *Firmware) {
  return Firmware;
}

#define PROFILE_MEMBER_OFFSET(Table, Name) offsetof(Table, Name),
#define PROFILE_BOOT_OFFSET(Name) PROFILE_MEMBER_OFFSET(EFI_BOOT_SERVICES, Name)
#define PROFILE_RUNTIME_OFFSET(Name) PROFILE_MEMBER_OFFSET(EFI_RUNTIME_SERVICES, Name)
constexpr UINTN BootServiceOffsets[] = {PROFILE_BOOT_SERVICE_MEMBERS(PROFILE_BOOT_OFFSET)};
constexpr UINTN RuntimeServiceOffsets[] = {PROFILE_RUNTIME_SERVICE_MEMBERS(PROFILE_RUNTIME_OFFSET)};

constexpr bool EverySlotInOrder(const UINTN *Offsets, UINTN Count, UINTN TableSize) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Offsets[Index] != sizeof(EFI_TABLE_HEADER) + Index * sizeof(VOID *)) return false;
  }
  return sizeof(EFI_TABLE_HEADER) + Count * sizeof(VOID *) == TableSize;
}
static_assert(EverySlotInOrder(BootServiceOffsets, sizeof(BootServiceOffsets) / sizeof(UINTN),
                               sizeof(EFI_BOOT_SERVICES)),
              "the boot service member list names every slot of EFI_BOOT_SERVICES in order");
static_assert(EverySlotInOrder(RuntimeServiceOffsets, sizeof(RuntimeServiceOffsets) / sizeof(UINTN),
                               sizeof(EFI_RUNTIME_SERVICES)),
              "the runtime service member list names every slot of EFI_RUNTIME_SERVICES in order");
// A slot index must fit the low byte of a point.
static_assert(sizeof(BootServiceOffsets) / sizeof(UINTN) <= 256, "boot service slots fit a point");

void PublishRecord(EFI_BOOT_SERVICES *Firmware) {
  if (RecordPublished) return;
  // Through the firmware's table: publishing is not part of what is measured.
  RecordPublished = !EFI_ERROR(Firmware->InstallConfigurationTable(&ProfileRecordGuid, &TheProfileRecord));
}

}  // namespace

EFI_BOOT_SERVICES *ProfileWrapBootServices(EFI_BOOT_SERVICES *Firmware) {
  if (Firmware == nullptr) return nullptr;
  FirmwareBootServices = Firmware;
  MemCopy(&WrappedBootServices, Firmware, sizeof(WrappedBootServices));
#define PROFILE_WRAP_BOOT(Name) \
  WrappedBootServices.Name = SlotFor<EFI_BOOT_SERVICES, offsetof(EFI_BOOT_SERVICES, Name)>(Firmware->Name);
  PROFILE_BOOT_SERVICE_MEMBERS(PROFILE_WRAP_BOOT)
#undef PROFILE_WRAP_BOOT
  PublishRecord(Firmware);
  return &WrappedBootServices;
}

EFI_RUNTIME_SERVICES *ProfileWrapRuntimeServices(EFI_RUNTIME_SERVICES *Firmware) {
  if (Firmware == nullptr) return nullptr;
  FirmwareRuntimeServices = Firmware;
  MemCopy(&WrappedRuntimeServices, Firmware, sizeof(WrappedRuntimeServices));
#define PROFILE_WRAP_RUNTIME(Name) \
  WrappedRuntimeServices.Name = SlotFor<EFI_RUNTIME_SERVICES, offsetof(EFI_RUNTIME_SERVICES, Name)>(Firmware->Name);
  PROFILE_RUNTIME_SERVICE_MEMBERS(PROFILE_WRAP_RUNTIME)
#undef PROFILE_WRAP_RUNTIME
  return &WrappedRuntimeServices;
}

EFI_BOOT_SERVICES *ProfileFirmwareBootServices(void) { return FirmwareBootServices; }
EFI_RUNTIME_SERVICES *ProfileFirmwareRuntimeServices(void) { return FirmwareRuntimeServices; }

void ProfileWithdrawRecord(void) {
  if (!RecordPublished || FirmwareBootServices == nullptr) return;
  FirmwareBootServices->InstallConfigurationTable(&ProfileRecordGuid, nullptr);
  RecordPublished = FALSE;
}
