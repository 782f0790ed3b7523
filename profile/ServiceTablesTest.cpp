// The wrapped service tables against a firmware table of recorders: every
// typed member of both tables, called through the copy with an argument
// pattern of its own, must reach the firmware's member with exactly those
// arguments, hand back exactly its result, and leave one begin and one end
// stamp for its slot with that result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "profile/Profile.h"
#include "profile/ServiceMembers.h"
#include "sim/DriverImage.h"
#include "sim/Simulator.h"

namespace {

struct Received {
  size_t offset;
  std::vector<uint64_t> arguments;
};
std::vector<Received> received;

template <class T>
uint64_t Bits(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <class T>
T FromBits(uint64_t bits) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(bits);
  } else {
    return static_cast<T>(bits);
  }
}

// A value for argument Index of the member at Offset that no other argument
// or member shares, as wide as its type allows. Enumerations get their first
// value (the sanitizer holds them to their range).
template <class T>
uint64_t Pattern(size_t offset, size_t index) {
  if constexpr (std::is_enum_v<T>) {
    return 0;
  } else if constexpr (sizeof(T) == 1) {
    return (offset / 8 * 7 + index + 1) & 0x7F;
  } else if constexpr (sizeof(T) == 2) {
    return 0x5000 | (offset << 4) | index;
  } else if constexpr (sizeof(T) == 4) {
    return 0x6A000000 | (offset << 8) | index;
  } else {
    return 0xA5C3000000000000ULL | (uint64_t(offset) << 16) | (index << 8) | 0x11;
  }
}

// The result each firmware member hands back: an error status naming its slot.
uint64_t ResultOf(size_t offset) { return 0x8000000000000000ULL | (offset << 4) | 0x3; }

template <size_t Offset, class R, class... A>
R EFIAPI Recorder(A... arguments) {
  received.push_back({Offset, {Bits(arguments)...}});
  if constexpr (!std::is_void_v<R>) return FromBits<R>(ResultOf(Offset));
}

template <size_t Offset, class R, class... A>
auto RecorderFor(R(EFIAPI *)(A...)) -> R(EFIAPI *)(A...) {
  return &Recorder<Offset, R, A...>;
}
template <size_t Offset>
void *RecorderFor(void *) {
  // An untyped slot: a value the copy must keep as it is.
  return reinterpret_cast<void *>(0x5EED0000 + Offset);
}

template <class R, class... A, size_t... I>
R CallWith(R(EFIAPI *member)(A...), const std::vector<uint64_t> &arguments, std::index_sequence<I...>) {
  return member(FromBits<A>(arguments[I])...);
}

std::string MemberName(const char *table, const char *name) { return std::string(table) + "." + name; }

// Called through the copy; checks what the firmware's member received and
// what came back, and the two stamps.
template <size_t Offset, ProfileClass Class, class R, class... A>
void CheckMember(R(EFIAPI *wrapped)(A...), R(EFIAPI *firmware)(A...), const std::string &name) {
  SCOPED_TRACE(name);
  EXPECT_NE(reinterpret_cast<void *>(wrapped), reinterpret_cast<void *>(firmware)) << "the member is not wrapped";
  std::vector<uint64_t> arguments;
  size_t index = 0;
  ((arguments.push_back(Pattern<A>(Offset, index++))), ...);
  received.clear();
  const UINT32 before = TheProfileRecord.Count;
  if constexpr (std::is_void_v<R>) {
    CallWith(wrapped, arguments, std::index_sequence_for<A...>{});
  } else {
    R result = CallWith(wrapped, arguments, std::index_sequence_for<A...>{});
    EXPECT_EQ(Bits(result), ResultOf(Offset)) << "the result passes back unchanged";
  }
  ASSERT_EQ(received.size(), 1u) << "the firmware's member is called exactly once";
  EXPECT_EQ(received[0].offset, Offset) << "the call reaches the same member";
  EXPECT_EQ(received[0].arguments, arguments) << "every argument passes unchanged";
  ASSERT_EQ(TheProfileRecord.Count, before + 2);
  const ProfileStamp &begin = TheProfileRecord.Stamps[before];
  const ProfileStamp &end = TheProfileRecord.Stamps[before + 1];
  const UINT16 point = ProfilePoint(Class, (UINT8)((Offset - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *)));
  EXPECT_EQ(begin.Point, point);
  EXPECT_EQ(begin.Edge, ProfileEdgeBegin);
  EXPECT_EQ(end.Point, point);
  EXPECT_EQ(end.Edge, ProfileEdgeEnd);
  EXPECT_EQ(begin.Depth, 0);
  EXPECT_EQ(end.Depth, 0);
  EXPECT_LT(begin.Timestamp, end.Timestamp);
  EXPECT_EQ(end.Result, std::is_void_v<R> ? 0u : ProfileFoldResult(ResultOf(Offset)));
}

template <size_t Offset, ProfileClass Class>
void CheckMember(void *wrapped, void *firmware, const std::string &name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(wrapped, firmware) << "an untyped slot keeps the firmware's pointer";
}

class ServiceTables : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ResetDriverState();
    std::memset(&bootFirmware, 0x3C, sizeof(bootFirmware));
    std::memset(&runtimeFirmware, 0x4D, sizeof(runtimeFirmware));
    bootFirmware.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x0002004B, sizeof(EFI_BOOT_SERVICES), 0x1234ABCD, 0};
    runtimeFirmware.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x0002004B, sizeof(EFI_RUNTIME_SERVICES), 0x5678, 0};
#define RECORD_BOOT(Name) \
  bootFirmware.Name = RecorderFor<offsetof(EFI_BOOT_SERVICES, Name)>(decltype(EFI_BOOT_SERVICES::Name){});
#define RECORD_RUNTIME(Name) \
  runtimeFirmware.Name = RecorderFor<offsetof(EFI_RUNTIME_SERVICES, Name)>(decltype(EFI_RUNTIME_SERVICES::Name){});
    PROFILE_BOOT_SERVICE_MEMBERS(RECORD_BOOT)
    PROFILE_RUNTIME_SERVICE_MEMBERS(RECORD_RUNTIME)
    // The record is published through the firmware's own table.
    bootFirmware.InstallConfigurationTable = PublishRecord;
  }

  static EFI_STATUS EFIAPI PublishRecord(const EFI_GUID *guid, VOID *table) {
    published.push_back({*guid, table});
    return EFI_SUCCESS;
  }

  sim::Simulator sim;  // for the driver state and the hardware's counter
  EFI_BOOT_SERVICES bootFirmware;
  EFI_RUNTIME_SERVICES runtimeFirmware;
  static std::vector<EFI_CONFIGURATION_TABLE> published;
};
std::vector<EFI_CONFIGURATION_TABLE> ServiceTables::published;

TEST_F(ServiceTables, BootServicesPassEveryArgumentAndResultThrough) {
  published.clear();
  EFI_BOOT_SERVICES *wrapped = ProfileWrapBootServices(&bootFirmware);
  ASSERT_NE(wrapped, nullptr);
  ASSERT_NE(wrapped, &bootFirmware);
  EXPECT_EQ(ProfileFirmwareBootServices(), &bootFirmware);
  EXPECT_EQ(std::memcmp(&wrapped->Hdr, &bootFirmware.Hdr, sizeof(EFI_TABLE_HEADER)), 0) << "the header is copied";
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(sim::SameGuid(published[0].VendorGuid, ProfileRecordGuid));
  EXPECT_EQ(published[0].VendorTable, &TheProfileRecord);
  // The publishing slot is a recorder again for the pass-through check.
  bootFirmware.InstallConfigurationTable =
      RecorderFor<offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable)>(EFI_INSTALL_CONFIGURATION_TABLE{});
#define CHECK_BOOT(Name)                                                                                    \
  CheckMember<offsetof(EFI_BOOT_SERVICES, Name), ProfileClassBootService>(wrapped->Name, bootFirmware.Name, \
                                                                          MemberName("BS", #Name));
  PROFILE_BOOT_SERVICE_MEMBERS(CHECK_BOOT)
  // A second wrap (the start-up steps run again) publishes nothing more.
  ProfileWrapBootServices(&bootFirmware);
  EXPECT_EQ(published.size(), 1u);
}

TEST_F(ServiceTables, RuntimeServicesPassEveryArgumentAndResultThrough) {
  EFI_RUNTIME_SERVICES *wrapped = ProfileWrapRuntimeServices(&runtimeFirmware);
  ASSERT_NE(wrapped, nullptr);
  ASSERT_NE(wrapped, &runtimeFirmware);
  EXPECT_EQ(ProfileFirmwareRuntimeServices(), &runtimeFirmware);
  EXPECT_EQ(std::memcmp(&wrapped->Hdr, &runtimeFirmware.Hdr, sizeof(EFI_TABLE_HEADER)), 0);
#define CHECK_RUNTIME(Name)                                                                                          \
  CheckMember<offsetof(EFI_RUNTIME_SERVICES, Name), ProfileClassRuntimeService>(wrapped->Name, runtimeFirmware.Name, \
                                                                                MemberName("RT", #Name));
  PROFILE_RUNTIME_SERVICE_MEMBERS(CHECK_RUNTIME)
}

// The copy calls the firmware's table as it stands at the time of the call.
TEST_F(ServiceTables, FollowsAFirmwareMemberReplacedLater) {
  EFI_BOOT_SERVICES *wrapped = ProfileWrapBootServices(&bootFirmware);
  static int replacementCalls;
  replacementCalls = 0;
  bootFirmware.Stall = [](UINTN) EFIAPI -> EFI_STATUS {
    replacementCalls++;
    return EFI_TIMEOUT;
  };
  EXPECT_EQ(wrapped->Stall(10), EFI_TIMEOUT);
  EXPECT_EQ(replacementCalls, 1);
}

TEST_F(ServiceTables, NullTablesStayNull) {
  EXPECT_EQ(ProfileWrapBootServices(nullptr), nullptr);
  EXPECT_EQ(ProfileWrapRuntimeServices(nullptr), nullptr);
}

// Calls made from inside a firmware call (a notify function the firmware runs
// during SignalEvent, say) carry the depth of the calls open around them.
TEST_F(ServiceTables, NestedCallsCarryTheirDepth) {
  static EFI_BOOT_SERVICES *inner;
  EFI_BOOT_SERVICES *wrapped = ProfileWrapBootServices(&bootFirmware);
  inner = wrapped;
  bootFirmware.SignalEvent = [](EFI_EVENT) EFIAPI -> EFI_STATUS {
    VOID *interface = nullptr;
    return inner->LocateProtocol(nullptr, nullptr, &interface);
  };
  const UINT32 before = TheProfileRecord.Count;
  EXPECT_EQ(wrapped->SignalEvent(nullptr), ResultOf(offsetof(EFI_BOOT_SERVICES, LocateProtocol)));
  ASSERT_EQ(TheProfileRecord.Count, before + 4);
  const UINT16 signal = ProfilePoint(ProfileClassBootService, offsetof(EFI_BOOT_SERVICES, SignalEvent) / 8 - 3);
  const UINT16 locate = ProfilePoint(ProfileClassBootService, offsetof(EFI_BOOT_SERVICES, LocateProtocol) / 8 - 3);
  const ProfileStamp *s = &TheProfileRecord.Stamps[before];
  EXPECT_EQ(s[0].Point, signal);
  EXPECT_EQ(s[0].Depth, 0);
  EXPECT_EQ(s[1].Point, locate);
  EXPECT_EQ(s[1].Depth, 1);
  EXPECT_EQ(s[2].Point, locate);
  EXPECT_EQ(s[2].Edge, ProfileEdgeEnd);
  EXPECT_EQ(s[2].Depth, 1);
  EXPECT_EQ(s[3].Point, signal);
  EXPECT_EQ(s[3].Edge, ProfileEdgeEnd);
  EXPECT_EQ(s[3].Depth, 0);
  EXPECT_EQ(s[3].Result, ProfileFoldResult(ResultOf(offsetof(EFI_BOOT_SERVICES, LocateProtocol))));
}

TEST(ProfileFoldResult, KeepsTheErrorBitAndTheLowBits) {
  EXPECT_EQ(ProfileFoldResult(EFI_SUCCESS), 0u);
  EXPECT_EQ(ProfileFoldResult(EFI_NOT_FOUND), 0x8000000Eu);
  EXPECT_EQ(ProfileFoldResult(EFI_BUFFER_TOO_SMALL), 0x80000005u);
  EXPECT_EQ(ProfileFoldResult(0x00000000FFFFFFFFULL), 0x7FFFFFFFu);  // a warning or plain value: no error bit
  EXPECT_EQ(ProfileFoldResult(0x8000000100000002ULL), 0x80000002u);
}

}  // namespace
