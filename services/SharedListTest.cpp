// The shared list head: created empty and published in the database of the
// phase the code runs in, or reused when another module published it first.
#include <gtest/gtest.h>

#include "services/PhaseTestSupport.h"
#include "services/SharedList.h"

namespace {

using phase_test::PhaseTest;
using phase_test::Where;

// Comparing both links with the head itself rejects a head that is linked in one direction only,
// as well as one that carries an entry.
bool IsEmptyHead(const SHARED_LIST_ENTRY *head) { return head->ForwardLink == head && head->BackLink == head; }

// Runs each TEST_P below once per phase. NoSmm and OutsideSmm share the boot-services
// expectations; only InSmm switches the helpers to the smm model and its separate protocol
// database.
class SharedList : public PhaseTest, public ::testing::WithParamInterface<Where> {
 protected:
  EFI_STATUS Start() { return SharedListStartup(sim.ImageHandle(), sim.SystemTable()); }
  bool InSmm() const { return GetParam() == Where::InSmm; }
  // Handles carrying the list in the database of the phase.
  std::vector<EFI_HANDLE> ListHandles() const {
    return InSmm() ? smm->HandlesWith(SharedListProtocolGuid) : sim.HandlesWith(SharedListProtocolGuid);
  }
  void *ListOn(EFI_HANDLE h) const {
    return InSmm() ? smm->ProtocolOn(h, SharedListProtocolGuid) : sim.ProtocolOn(h, SharedListProtocolGuid);
  }
  // Installs a head that another module owns, with one entry linked on it.
  SHARED_LIST_ENTRY *PublishForeignList() {
    SHARED_LIST_ENTRY &head = sim.Own<SHARED_LIST_ENTRY>();
    SHARED_LIST_ENTRY &entry = sim.Own<SHARED_LIST_ENTRY>();
    // A ring of two: head to entry and back, in both directions. Following ForwardLink twice from
    // the head returns to it, which the reuse test checks to show that the links were left alone.
    head.ForwardLink = head.BackLink = &entry;
    entry.ForwardLink = entry.BackLink = &head;
    if (InSmm()) {
      smm->InstallProtocol(nullptr, SharedListProtocolGuid, &head);
    } else {
      sim.InstallProtocol(nullptr, SharedListProtocolGuid, &head);
    }
    return &head;
  }
  // The call that makes the head, in this phase.
  const char *Allocator() const { return InSmm() ? "SmmAllocatePool" : "AllocatePool"; }
  // The name serves both to count calls and to inject a failure, so one test body covers the
  // service used in each phase.
  const char *Installer() const { return InSmm() ? "SmmInstallProtocolInterface" : "InstallProtocolInterface"; }
};

TEST_P(SharedList, CreatesAnEmptyHeadOnANewHandle) {
  // The phase has to be set up before Start, because SharedListStartup asks for the SMM base
  // protocol itself and does not rely on SmmAwarenessStartup having run.
  Platform(GetParam());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> handles = ListHandles();
  ASSERT_EQ(handles.size(), 1u);
  // Start-up passes a NULL handle to the install service, which makes a new handle; the list must
  // not end up on the driver's image handle.
  EXPECT_NE(handles[0], sim.ImageHandle());
  ASSERT_NE(TheSharedList, nullptr);
  // The published interface is the head itself, so other modules link onto the same 16 bytes that
  // TheSharedList points to.
  EXPECT_EQ(ListOn(handles[0]), TheSharedList);
  EXPECT_TRUE(IsEmptyHead(TheSharedList));
  EXPECT_EQ(sim.CountCalls(Allocator(), "size=16"), 1u) << sim.CallLogText();
  EXPECT_EQ(sim.CountCalls(Installer()), 1u);
  if (InSmm()) {
    // In SMRAM, and nothing in the boot-services pool or database.
    std::vector<sim::SmramAllocation> smram = smm->LiveAllocations();
    // Exactly one SMRAM block may be live, and it has to be the head.
    ASSERT_EQ(smram.size(), 1u);
    EXPECT_EQ(smram[0].address, TheSharedList);
    EXPECT_EQ(smram[0].type, EfiRuntimeServicesData);
    EXPECT_EQ(sim.CountCalls("AllocatePool"), 0u);
    EXPECT_TRUE(sim.HandlesWith(SharedListProtocolGuid).empty());
  } else {
    const sim::Allocation *block = sim.FindAllocation(TheSharedList);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, sizeof(SHARED_LIST_ENTRY));
    // Outside SMM the head comes from PoolAlloc and is expected in boot-services memory, unlike
    // the runtime type requested for SMRAM.
    EXPECT_EQ(block->type, EfiBootServicesData);
  }
}

TEST_P(SharedList, ReusesTheListAnotherModulePublishedFirst) {
  Platform(GetParam());
  SHARED_LIST_ENTRY *foreign = PublishForeignList();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(TheSharedList, foreign);
  EXPECT_EQ(ListHandles().size(), 1u);
  // The lookup comes before the allocation, so a list that is found costs neither memory nor an
  // install.
  EXPECT_EQ(sim.CountCalls(Allocator()), 0u);
  EXPECT_EQ(sim.CountCalls(Installer()), 0u);
  // The other module's entry is left where it was.
  EXPECT_EQ(foreign->ForwardLink->ForwardLink, foreign);
}

TEST_P(SharedList, ASecondInstanceOfTheDriverReusesTheFirstOnesList) {
  Platform(GetParam());
  ASSERT_EQ(Start(), EFI_SUCCESS);
  SHARED_LIST_ENTRY *first = TheSharedList;
  // Only the driver's globals start over here. The simulated firmware keeps its protocol database,
  // which is how the second start can find the first one's head.
  sim::AttachServiceTables(sim);  // a fresh image: driver-wide state zero again
  ASSERT_EQ(TheSharedList, nullptr);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(TheSharedList, first);
  EXPECT_EQ(ListHandles().size(), 1u);
  // Counted over both starts: the first installs, the second only locates.
  EXPECT_EQ(sim.CountCalls(Installer()), 1u);
}

TEST_P(SharedList, NoMemoryForTheHead) {
  Platform(GetParam());
  // Fails the first allocation in either phase. SMM start-up turns the allocator's error into
  // EFI_OUT_OF_RESOURCES and the boot-services path does the same for a NULL pointer, so one
  // expectation fits both.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(TheSharedList, nullptr);
  EXPECT_TRUE(ListHandles().empty());
  EXPECT_EQ(sim.CountCalls(Installer()), 0u);
  // A later instance tries again.
  sim.ClearFaults();
  sim::AttachServiceTables(sim);
  // The failed start published nothing, so the lookup misses again and this start goes on to
  // create the head.
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(ListHandles().size(), 1u);
}

TEST_P(SharedList, AnInstallFailureIsReturnedAndTheHeadStaysAllocated) {
  Platform(GetParam());
  // EFI_DEVICE_ERROR differs from the status for missing memory, which shows that the install
  // status is passed through unchanged.
  sim.FailService(Installer(), sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  // TheSharedList is assigned only after a successful install, so it does not point at the
  // unpublished head.
  EXPECT_EQ(TheSharedList, nullptr);
  EXPECT_TRUE(ListHandles().empty());
  // The one buffer left behind is the 16-byte head, never freed.
  if (InSmm()) {
    std::vector<sim::SmramAllocation> kept = smm->Leaks();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].size, sizeof(SHARED_LIST_ENTRY));
    // The leftover head is the expected outcome, so it is recorded as belonging to the test.
    smm->MarkTestOwned(kept[0].address);
  } else {
    std::vector<sim::Allocation> kept = sim.DriverLeaks();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].size, sizeof(SHARED_LIST_ENTRY));
    sim.MarkTestOwned(kept[0].address);
  }
  // The sum is zero only if neither free service was called, whatever the phase.
  EXPECT_EQ(sim.CountCalls("FreePool") + sim.CountCalls("SmmFreePool"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Phase, SharedList, ::testing::Values(Where::NoSmm, Where::OutsideSmm, Where::InSmm),
                         [](const ::testing::TestParamInfo<Where> &info) {
                           return std::string(phase_test::WhereName(info.param));
                         });

TEST_F(PhaseTest, InSmmAListOnlyInTheBootDatabaseIsNotTheSmmList) {
  Platform(Where::InSmm);
  SHARED_LIST_ENTRY &bootList = sim.Own<SHARED_LIST_ENTRY>();
  bootList.ForwardLink = bootList.BackLink = &bootList;
  sim.InstallProtocol(nullptr, SharedListProtocolGuid, &bootList);
  ASSERT_EQ(SharedListStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  EXPECT_NE(TheSharedList, &bootList);
  EXPECT_EQ(smm->HandlesWith(SharedListProtocolGuid).size(), 1u);
  // Start-up does call the boot-services LocateProtocol, but for the SMM base protocol; counting
  // by GUID shows that it did not look for the list there.
  EXPECT_EQ(sim.CountCalls("LocateProtocol", sim::GuidText(SharedListProtocolGuid)), 0u);
}

TEST_F(PhaseTest, InSmmWithoutTheSmmTableNothingIsMade) {
  Platform(Where::InSmm);
  // GetSmstLocation is the first step of the SMM path, so its failure returns before the lookup,
  // the allocation and the install. There is no fallback to the boot-services list.
  sim.FailService("SmmBase2.GetSmstLocation", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(SharedListStartup(sim.ImageHandle(), sim.SystemTable()), EFI_DEVICE_ERROR);
  EXPECT_EQ(TheSharedList, nullptr);
  EXPECT_TRUE(smm->LiveAllocations().empty());
  EXPECT_TRUE(sim.HandlesWith(SharedListProtocolGuid).empty());
  EXPECT_TRUE(smm->HandlesWith(SharedListProtocolGuid).empty());
}

// An SMM module that waits for the list with a protocol notification sees it
// as soon as the driver installs it.
std::vector<void *> g_seen;
// The notification function receives no context argument, so what it sees has to go into a global.
EFI_STATUS EFIAPI SeeList(const EFI_GUID *, VOID *Interface, EFI_HANDLE) {
  g_seen.push_back(Interface);
  return EFI_SUCCESS;
}

TEST_F(PhaseTest, AnSmmModuleWaitingForTheListIsNotified) {
  Platform(Where::InSmm);
  // The global outlives a single test, so it is emptied before use.
  g_seen.clear();
  VOID *registration = nullptr;
  ASSERT_EQ(smm->SystemTable()->SmmRegisterProtocolNotify(&SharedListProtocolGuid, SeeList, &registration),
            EFI_SUCCESS);
  ASSERT_EQ(SharedListStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
  // One notification, carrying the head. The comparison has to wait until start-up has returned,
  // because TheSharedList is set only after the install call.
  EXPECT_EQ(g_seen, std::vector<void *>{TheSharedList});
}

}  // namespace
