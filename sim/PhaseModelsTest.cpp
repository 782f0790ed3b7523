// The SMM model, the DXE services table with its memory space map and the
// pointer conversion recorder, through their tables as the driver calls them.
#include <gtest/gtest.h>

#include <vector>

#include "sim/DxeServices.h"
#include "sim/PointerConversion.h"
#include "sim/Smm.h"
#include "sim/Testing.h"

namespace {

// Two distinct GUIDs let a test tell a lookup of the wrong protocol from a correct one.
constexpr EFI_GUID ProtocolA = {0xA1A1A1A1, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID ProtocolB = {0xB2B2B2B2, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};

// --- SMM ----------------------------------------------------------------------------------

struct Seen {
  EFI_GUID protocol;
  void *interface;
  EFI_HANDLE handle;
};
// Global because a notify function receives no context argument through which a fixture could be
// reached.
std::vector<Seen> g_seen;
EFI_STATUS EFIAPI Record(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  g_seen.push_back(Seen{*Protocol, Interface, Handle});
  return EFI_SUCCESS;
}

class SmmModelTest : public sim::SimulatorTest {
 protected:
  // The list outlives each test, so it is emptied here before the next one counts its
  // notifications.
  void SetUp() override { g_seen.clear(); }
  sim::SmmModel &smm = sim::InstallSmm(sim);
  EFI_SMM_SYSTEM_TABLE2 *smst = smm.SystemTable();
};

TEST_F(SmmModelTest, BaseProtocolTellsThePhaseAndHandsOutTheTableOnlyInSmm) {
  EFI_SMM_BASE2_PROTOCOL *base = nullptr;
  ASSERT_EQ(sim.BootServices()->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, (VOID **)&base), EFI_SUCCESS);
  ASSERT_EQ(base, smm.Base2());
  for (bool inside : {true, false}) {
    smm.inSmm = inside;
    // Neither TRUE nor FALSE, so an answer that was never written fails the check.
    BOOLEAN answer = 7;
    EXPECT_EQ(base->InSmm(base, &answer), EFI_SUCCESS);
    EXPECT_EQ(answer, inside ? TRUE : FALSE);
    EFI_SMM_SYSTEM_TABLE2 *table = nullptr;
    EXPECT_EQ(base->GetSmstLocation(base, &table), inside ? EFI_SUCCESS : EFI_UNSUPPORTED);
    // Outside SMM the call must leave no table pointer behind, not merely return an error.
    EXPECT_EQ(table, inside ? smst : nullptr);
  }
  EXPECT_EQ(base->InSmm(base, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->Hdr.Signature, EFI_SMM_SYSTEM_TABLE2_SIGNATURE);
  EXPECT_EQ(smst->Hdr.HeaderSize, sizeof(EFI_SMM_SYSTEM_TABLE2));
  // The header's CRC is computed with its own field as zero, so the check works on a copy and
  // leaves the live table intact.
  EFI_SMM_SYSTEM_TABLE2 copy = *smst;
  copy.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  ASSERT_EQ(sim.BootServices()->CalculateCrc32(&copy, sizeof(copy), &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, smst->Hdr.CRC32);
}

TEST_F(SmmModelTest, AFailingTableLookupMayWriteItsOutputFirst) {
  EFI_SMM_BASE2_PROTOCOL *base = smm.Base2();
  EFI_SMM_SYSTEM_TABLE2 *const written = reinterpret_cast<EFI_SMM_SYSTEM_TABLE2 *>(0x5A5A0000);
  smm.smstWrittenOnFailure = written;
  // A planned failure writes the value and answers the plan's status.
  sim.FailService("SmmBase2.GetSmstLocation", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EFI_SMM_SYSTEM_TABLE2 *table = nullptr;
  EXPECT_EQ(base->GetSmstLocation(base, &table), EFI_DEVICE_ERROR);
  EXPECT_EQ(table, written);
  // A call that succeeds hands out the real table.
  EXPECT_EQ(base->GetSmstLocation(base, &table), EFI_SUCCESS);
  EXPECT_EQ(table, smst);
  // Outside SMM the refusal writes it too.
  smm.inSmm = false;
  table = nullptr;
  EXPECT_EQ(base->GetSmstLocation(base, &table), EFI_UNSUPPORTED);
  EXPECT_EQ(table, written);
  EXPECT_EQ(base->GetSmstLocation(base, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmmModelTest, ProtocolDatabaseIsSeparateFromBootServices) {
  int a1 = 1, a2 = 2;
  EFI_HANDLE h1 = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h1, &ProtocolA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_NE(h1, nullptr);
  // A handle carries a protocol only once, even with a different interface; the same interface
  // pointer then goes onto a fresh handle without trouble.
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&h1, &ProtocolA, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h2, &ProtocolA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);

  VOID *found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&ProtocolA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a1);  // the first handle wins
  // Set to a non-null value first, so the null check below proves that a failed lookup clears the
  // output.
  found = &a2;
  EXPECT_EQ(smst->SmmLocateProtocol(&ProtocolB, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // The SMM installs above must not be visible through the boot services database.
  EXPECT_EQ(sim.BootServices()->LocateProtocol(&ProtocolA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmHandleProtocol(h2, &ProtocolA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a2);
  // The handle is valid but lacks ProtocolB, which is EFI_UNSUPPORTED rather than the
  // EFI_NOT_FOUND of a database-wide search.
  EXPECT_EQ(smst->SmmHandleProtocol(h2, &ProtocolB, &found), EFI_UNSUPPORTED);

  UINTN size = 0;
  // A size of 0 asks for the space needed: the call fails but reports room for two handles, and
  // the second call reuses that size.
  EXPECT_EQ(smst->SmmLocateHandle(ByProtocol, &ProtocolA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(smst->SmmLocateHandle(ByProtocol, &ProtocolA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);

  // The interface must match the one on the handle; a2 sits on h2, so h1 refuses it and keeps a1.
  EXPECT_EQ(smst->SmmUninstallProtocolInterface(h1, &ProtocolA, &a2), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmUninstallProtocolInterface(h1, &ProtocolA, &a1), EFI_SUCCESS);
  // With h1's entry gone, the search moves on to h2.
  EXPECT_EQ(smst->SmmLocateProtocol(&ProtocolA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a2);
  // Two successful installs and the refused duplicate: failed calls count too.
  EXPECT_EQ(sim.CountCalls("SmmInstallProtocolInterface"), 3u);
}

TEST_F(SmmModelTest, NotifiesRunOnEveryLaterInstallUntilCancelled) {
  int before = 0, first = 1, other = 2, second = 3;
  smm.InstallProtocol(nullptr, ProtocolA, &before);
  VOID *registration = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&ProtocolA, Record, &registration), EFI_SUCCESS);
  EXPECT_TRUE(g_seen.empty());  // nothing for what was installed before
  EFI_HANDLE h = smm.InstallProtocol(nullptr, ProtocolA, &first);
  // A different protocol, so Record must not run and the list stays at one entry.
  smm.InstallProtocol(nullptr, ProtocolB, &other);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_TRUE(sim::SameGuid(g_seen[0].protocol, ProtocolA));
  EXPECT_EQ(g_seen[0].interface, &first);
  EXPECT_EQ(g_seen[0].handle, h);
  // The registration key hands out what came since, once each.
  VOID *found = nullptr;
  // A search without the key would start with the older handle holding &before; the key skips it,
  // since it was installed before registration.
  EXPECT_EQ(smst->SmmLocateProtocol(&ProtocolA, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(smst->SmmLocateProtocol(&ProtocolA, registration, &found), EFI_NOT_FOUND);

  // Cancelling needs the same protocol; afterwards the function no longer runs.
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&ProtocolB, nullptr, &registration), EFI_NOT_FOUND);
  // A null function means cancel. The failed attempt with ProtocolB above left the registration in
  // place, so this one succeeds, and the repeat finds nothing left to cancel.
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&ProtocolA, nullptr, &registration), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&ProtocolA, nullptr, &registration), EFI_NOT_FOUND);
  smm.InstallProtocol(nullptr, ProtocolA, &second);
  EXPECT_EQ(g_seen.size(), 1u);
  // A cancelled registration stays in the model's list, marked not live and with its call count of
  // 1 kept.
  ASSERT_EQ(smm.Notifies().size(), 1u);
  EXPECT_FALSE(smm.Notifies()[0].live);
  EXPECT_EQ(smm.Notifies()[0].calls, 1u);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(nullptr, Record, &registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&ProtocolA, Record, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmmModelTest, SmramPoolTakesRuntimeTypesOnlyAndSharesTheAllocationFaults) {
  VOID *buffer = nullptr;
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 16, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &buffer), EFI_SUCCESS);
  // Checks the last of the 16 bytes, so the fill must reach the end of the buffer.
  EXPECT_EQ(static_cast<UINT8 *>(buffer)[15], sim::Simulator::FreshMemoryByte);
  EXPECT_TRUE(sim.LiveAllocations().empty());  // not the boot-services pool
  // An SMRAM block counts as a leak until it is installed as a protocol interface, as happens
  // next.
  ASSERT_EQ(smm.Leaks().size(), 1u);
  smm.InstallProtocol(nullptr, ProtocolA, buffer);
  EXPECT_TRUE(smm.Leaks().empty());  // published

  // The count starts with the plan: the next allocation succeeds and the one after it fails.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(2));
  VOID *other = nullptr;
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesCode, 8, &other), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesCode, 8, &other), EFI_OUT_OF_RESOURCES);
  // The 16-byte block, the successful 8-byte one and the failed one. The two calls refused for bad
  // parameters are not attempts.
  EXPECT_EQ(sim.AllocationAttempts(), 3u);
  VOID *first = nullptr;
  ASSERT_EQ(smm.LiveAllocations().size(), 2u);
  // Index 0 is the published buffer, index 1 the 8-byte block. The address comes from the model
  // because the failed call was also given `other` as its output.
  first = smm.LiveAllocations()[1].address;
  EXPECT_EQ(smst->SmmFreePool(first), EFI_SUCCESS);
  // The second free returns an error and is also recorded as the single misuse checked below.
  EXPECT_EQ(smst->SmmFreePool(first), EFI_INVALID_PARAMETER);
  ASSERT_EQ(sim.Misuse().size(), 1u);
  sim.ClearMisuse();
}

TEST_F(SmmModelTest, UnprovidedServicesShowAsMisuse) {
  // Cast to a function without parameters, since the call only has to reach the table entry and be
  // recorded.
  reinterpret_cast<EFI_STATUS(EFIAPI *)()>(smst->SmiHandlerRegister)();
  EXPECT_EQ(sim.CountCalls("SmiHandlerRegister"), 1u);
  ASSERT_EQ(sim.Misuse().size(), 1u);
  sim.ClearMisuse();
}

// --- DXE services -------------------------------------------------------------------------

class DxeModelTest : public sim::SimulatorTest {
 protected:
  // Adds 64 KiB of system memory and the 16 MiB that end at 4 GiB. Capabilities come before
  // current attributes; EFI_MEMORY_RUNTIME is among the former only, so a test can switch it on.
  void SetUp() override {
    dxe.AddMemorySpace(0x80000000, 0x10000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME,
                       EFI_MEMORY_WB);
    dxe.AddMemorySpace(0xFF000000, 0x1000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME,
                       EFI_MEMORY_UC);
  }
  sim::DxeServicesModel &dxe = sim::PublishDxeServices(sim);
  // Declared after dxe because members initialize in order: the table must be published before it
  // can be found.
  EFI_DXE_SERVICES *ds = static_cast<EFI_DXE_SERVICES *>(sim.FindConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID));
};

TEST_F(DxeModelTest, DescriptorOfTheRangeContainingAnAddress) {
  ASSERT_EQ(ds, dxe.Table());
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // An address inside a range yields the descriptor of the whole range, not one starting at that
  // address.
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0xFF123456, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0xFF000000u);
  EXPECT_EQ(d.Length, 0x1000000u);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_UC);
  // An address in no added range still succeeds, with a descriptor of the non-existent type; only
  // the end of the address space and beyond it is not found.
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0x1000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(ds->GetMemorySpaceDescriptor(sim::DxeServicesModel::AddressSpaceEnd, &d), EFI_NOT_FOUND);
  EXPECT_EQ(ds->GetMemorySpaceDescriptor(0x1000, nullptr), EFI_INVALID_PARAMETER);
  // Failed calls are recorded as well; index 2 is the one at AddressSpaceEnd.
  ASSERT_EQ(dxe.calls.size(), 4u);
  EXPECT_EQ(dxe.calls[2].status, EFI_NOT_FOUND);
  EXPECT_EQ(sim.CountCalls("DxeServices.GetMemorySpaceDescriptor", "0xFF123456"), 1u);
}

// The simulator's own memory stands in for the platform's: each block is
// described as a range of exactly its size, its neighbours stay non-existent.
TEST_F(DxeModelTest, TheSimulatorsMemoryIsDescribedBlockByBlock) {
  sim::SmmModel &smm = sim::InstallSmm(sim, false);
  auto *pool = static_cast<uint8_t *>(sim.TestAllocatePool(40));
  void *smram = nullptr;
  ASSERT_EQ(smm.SystemTable()->SmmAllocatePool(EfiRuntimeServicesData, 24, &smram), EFI_SUCCESS);
  static uint8_t flash[64];
  sim::DescribeHostMemory(sim, flash, sizeof(flash), EfiGcdMemoryTypeMemoryMappedIo);
  struct Case {
    const char *name;
    const void *at;
    const void *base;
    UINT64 length;
    EFI_GCD_MEMORY_TYPE type;
  };
  const Case cases[] = {
      {"a pool block, at its start", pool, pool, 40, EfiGcdMemoryTypeSystemMemory},
      {"a pool block, its last byte", pool + 39, pool, 40, EfiGcdMemoryTypeSystemMemory},
      {"an SMRAM buffer", smram, smram, 24, EfiGcdMemoryTypeReserved},
      {"a described block", flash + 10, flash, sizeof(flash), EfiGcdMemoryTypeMemoryMappedIo},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(ds->GetMemorySpaceDescriptor(reinterpret_cast<uint64_t>(c.at), &d), EFI_SUCCESS);
    EXPECT_EQ(d.BaseAddress, reinterpret_cast<uint64_t>(c.base));
    EXPECT_EQ(d.Length, c.length);
    EXPECT_EQ(d.GcdMemoryType, c.type);
    EXPECT_EQ(d.Attributes & EFI_MEMORY_RP, 0u);
  }
  // One past the pool block: whatever the host put there, not the block.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(reinterpret_cast<uint64_t>(pool + 40), &d), EFI_SUCCESS);
  EXPECT_TRUE(d.GcdMemoryType == EfiGcdMemoryTypeNonExistent || d.BaseAddress == reinterpret_cast<uint64_t>(pool + 40));
  // Freed, a block is no longer described.
  ASSERT_EQ(smm.SystemTable()->SmmFreePool(smram), EFI_SUCCESS);
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(reinterpret_cast<uint64_t>(smram), &d), EFI_SUCCESS);
  EXPECT_NE(d.BaseAddress, reinterpret_cast<uint64_t>(smram));
  // Ranges the test added come first.
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0x80000000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Length, 0x10000u);
}

TEST_F(DxeModelTest, SettingAttributesSplitsTheRangeAndRecordsTheCall) {
  // Covers the last 1 MiB below 4 GiB, which cuts the 16 MiB range into 0xF00000 bytes below and
  // 0x100000 bytes of window.
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFFF00000, 0x100000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *below = dxe.Find(0xFF000000);
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *window = dxe.Find(0xFFFFFFFF);
  ASSERT_NE(below, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(below->Length, 0xF00000u);
  EXPECT_EQ(below->Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(window->BaseAddress, 0xFFF00000u);
  EXPECT_EQ(window->Length, 0x100000u);
  EXPECT_EQ(window->Attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  // The split-off part keeps the capabilities of the range it came from.
  EXPECT_EQ(window->Capabilities, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  ASSERT_EQ(dxe.calls.size(), 1u);
  EXPECT_EQ(dxe.calls[0].member, "SetMemorySpaceAttributes");
  EXPECT_EQ(dxe.calls[0].base, 0xFFF00000u);
  EXPECT_EQ(dxe.calls[0].length, 0x100000u);
  EXPECT_EQ(dxe.calls[0].attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(dxe.calls[0].status, EFI_SUCCESS);
}

struct RefusalCase {
  const char *name;
  EFI_PHYSICAL_ADDRESS base;
  UINT64 length;
  UINT64 attributes;
  const char *fault;  // a fault plan of this member, or NULL
  EFI_STATUS status;
};

class DxeRefusal : public DxeModelTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DxeRefusal, LeavesTheMapAsItWas) {
  const RefusalCase &c = GetParam();
  // Makes the first call to the named member fail with the status the case expects.
  if (c.fault != nullptr) sim.FailService(c.fault, sim::FaultPlan::Once(1, c.status));
  // A copy, so a range split before the refusal would show as a difference in size.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> before = dxe.map;
  EXPECT_EQ(ds->SetMemorySpaceAttributes(c.base, c.length, c.attributes), c.status);
  ASSERT_EQ(dxe.map.size(), before.size());
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(dxe.map[i].BaseAddress, before[i].BaseAddress);
    EXPECT_EQ(dxe.map[i].Attributes, before[i].Attributes);
  }
  ASSERT_EQ(dxe.calls.size(), 1u);
  EXPECT_EQ(dxe.calls[0].status, c.status);
}

// The base 0xFF000800 is not on a 4 KiB boundary. The range of SpansTwoRangesOneLacking runs from
// the last page of system memory, across the gap, to 0xFF010000; only its first part can take
// EFI_MEMORY_WB. The FaultPlan case has arguments that would pass, so its status can come only
// from the plan. The lambda makes each case's name part of the test name, so names must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sim, DxeRefusal,
    ::testing::Values(
        RefusalCase{"LengthZero", 0xFF000000, 0, EFI_MEMORY_UC, nullptr, EFI_INVALID_PARAMETER},
        RefusalCase{"Unaligned", 0xFF000800, 0x1000, EFI_MEMORY_UC, nullptr, EFI_INVALID_PARAMETER},
        RefusalCase{"NotACapability", 0xFF000000, 0x1000, EFI_MEMORY_WB, nullptr, EFI_UNSUPPORTED},
        // Runs past the end of the window into non-existent space.
        RefusalCase{"PartlyNonExistent", 0xFFFFF000, 0x2000, EFI_MEMORY_UC, nullptr, EFI_UNSUPPORTED},
        RefusalCase{"SpansTwoRangesOneLacking", 0x8000F000, 0x7F001000, EFI_MEMORY_WB, nullptr, EFI_UNSUPPORTED},
        RefusalCase{"FaultPlan", 0xFF000000, 0x1000, EFI_MEMORY_UC, "SetMemorySpaceAttributes", EFI_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// --- Pointer conversion ----------------------------------------------------------------------

TEST(PointerConversionModelTest, RecordsRegistrationsAndConvertsOnlyWhatIsRegistered) {
  sim::Simulator sim;
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  POINTER_CONVERSION_PROTOCOL *p = conversion.Protocol();
  VOID *registered = reinterpret_cast<VOID *>(0x10000);
  VOID *nullPointer = nullptr;
  VOID *other = reinterpret_cast<VOID *>(0x20000);
  // Registers the address of the variable, not its value, so that conversion can rewrite the
  // variable in place.
  EXPECT_EQ(p->RegisterPointer(&registered), EFI_SUCCESS);
  EXPECT_EQ(p->RegisterPointer(&nullPointer), EFI_SUCCESS);
  EXPECT_EQ(p->RegisterPointer(nullptr), EFI_INVALID_PARAMETER);
  conversion.ConvertAll(0x7000000000);
  // The offset is added: 0x10000 + 0x7000000000. The registered null pointer must stay null
  // instead of becoming the bare offset.
  EXPECT_EQ(registered, reinterpret_cast<VOID *>(0x7000010000));
  EXPECT_EQ(nullPointer, nullptr);
  EXPECT_EQ(other, reinterpret_cast<VOID *>(0x20000));
  ASSERT_EQ(conversion.calls.size(), 3u);
  EXPECT_EQ(conversion.calls[2].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim.CountCalls("PointerConversion.RegisterPointer"), 3u);

  // With the protocol gone, a call is misuse and changes nothing.
  sim.UninstallProtocol(conversion.handle, PointerConversionProtocolGuid, p);
  EXPECT_EQ(p->UnregisterPointer(&registered), EFI_NOT_READY);
  // The two valid registrations remain: the null argument was never added and the late unregister
  // removed nothing.
  EXPECT_EQ(conversion.registered.size(), 2u);
  EXPECT_EQ(sim.Misuse().size(), 1u);
}

TEST(PointerConversionModelTest, ARegistrationIntoAnUnloadedImageIsMisuse) {
  sim::Simulator sim;
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  VOID *image[4] = {};  // stands for the image's variables
  VOID *outside = nullptr;
  EXPECT_EQ(conversion.Protocol()->RegisterPointer(&image[3]), EFI_SUCCESS);
  EXPECT_EQ(conversion.Protocol()->RegisterPointer(&outside), EFI_SUCCESS);
  EXPECT_EQ(conversion.Protocol()->RegisterPointer(&image[1]), EFI_SUCCESS);
  EXPECT_EQ(conversion.Protocol()->UnregisterPointer(&image[1]), EFI_SUCCESS);
  sim.ImageUnloaded(&image[0], &image[4]);
  // Only what is still registered inside the range counts.
  ASSERT_EQ(sim.Misuse().size(), 1u);
  EXPECT_NE(sim.Misuse()[0].find(sim::HexText(reinterpret_cast<uint64_t>(&image[3]))), std::string::npos)
      << sim.Misuse()[0];
  EXPECT_NE(sim.Misuse()[0].find("unloaded driver image"), std::string::npos);
  sim.ClearMisuse();
  // A range that holds no registration leaves nothing to note.
  EXPECT_EQ(conversion.Protocol()->UnregisterPointer(&image[3]), EFI_SUCCESS);
  sim.ImageUnloaded(&image[0], &image[4]);
  EXPECT_TRUE(sim.Misuse().empty());
}

}  // namespace
