// The simulated boot services themselves: event dispatch by TPL, event
// groups, the protocol database with notify registrations, LocateDevicePath,
// configuration tables, pool accounting and fault plans. The driver's tests
// stand on these semantics, so they are pinned here through the tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/DevicePathBuilder.h"
#include "sim/Simulator.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

// GroupA serves three roles in these tests: an event group, a configuration table GUID, and a
// protocol GUID that nothing installs, for lookups that must come back empty.
constexpr EFI_GUID GroupA = {0xA0A0A0A0, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID GroupB = {0xB0B0B0B0, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID ProtocolX = {0xC0C0C0C0, 0x0003, 0x0003, {3, 3, 3, 3, 3, 3, 3, 3}};

// Notify functions append their context's name to the run order.
std::vector<std::string> g_order;
// The event keeps only a pointer to this as its context, so it has to stay alive for as long as
// the event can still run. A field changed after the event was created is seen by its next run.
struct Named {
  std::string name;
  EFI_EVENT closeOnRun = nullptr;  // closed by this event's notify
};

// The service tables carry no context for the simulator, so the notify reaches it through
// Simulator::Current(). The name is recorded before the close, so an event that closes itself
// still shows in the run order.
VOID EFIAPI Append(EFI_EVENT, VOID *Context) {
  Named *n = static_cast<Named *>(Context);
  g_order.push_back(n->name);
  if (n->closeOnRun != nullptr) sim::Simulator::Current()->BootServices()->CloseEvent(n->closeOnRun);
}

class ServicesTest : public sim::SimulatorTest {
 protected:
  // g_order is one global for the whole process and would otherwise carry names over from the
  // previous test.
  void SetUp() override { g_order.clear(); }
  EFI_BOOT_SERVICES *bs() { return sim.BootServices(); }

  // Creates a signal event that runs Append at tpl. Without a group it goes through CreateEvent,
  // with one through CreateEventEx, so both services are exercised. The context must outlive the
  // event's last run.
  EFI_EVENT Event(EFI_TPL tpl, Named *context, const EFI_GUID *group = nullptr) {
    EFI_EVENT e = nullptr;
    EFI_STATUS status = group == nullptr ? bs()->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, Append, context, &e)
                                         : bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, Append, context, group, &e);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and only
    // compile in void functions.
    EXPECT_EQ(status, EFI_SUCCESS);
    return e;
  }
};

// --- Events ---------------------------------------------------------------------

TEST_F(ServicesTest, QueuedNotifiesRunHighestTplFirstAndInOrderWithinALevel) {
  Named a{"a"}, b{"b"}, c{"c"}, d{"d"};
  EFI_EVENT ea = Event(TPL_CALLBACK, &a), eb = Event(TPL_NOTIFY, &b), ec = Event(TPL_CALLBACK, &c),
            ed = Event(TPL_NOTIFY, &d);
  // At TPL_HIGH_LEVEL no notify can run, so all four signals pile up in the queues before the
  // first dispatch.
  EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT e : {ea, eb, ec, ed}) bs()->SignalEvent(e);
  EXPECT_TRUE(g_order.empty());
  // Lowering the TPL is what dispatches. The signals came as a, b, c, d; the TPL_NOTIFY queue
  // empties first (b, d), then the TPL_CALLBACK queue (a, c), each in signalling order.
  bs()->RestoreTPL(old);
  EXPECT_EQ(g_order, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST_F(ServicesTest, NotifiesRunOnlyOnceTheTplDropsBelowTheirs) {
  Named low{"callback"}, high{"notify"};
  EFI_EVENT el = Event(TPL_CALLBACK, &low), eh = Event(TPL_NOTIFY, &high);
  EFI_TPL application = bs()->RaiseTPL(TPL_CALLBACK);
  // Two nested raises, so the TPL can be let down in two steps, each return value being the level
  // to go back to.
  EFI_TPL callback = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  bs()->SignalEvent(el);
  bs()->SignalEvent(eh);
  // A notify runs only when its TPL is strictly above the current one. At TPL_CALLBACK (8) the
  // TPL_NOTIFY event (16) runs, but the TPL_CALLBACK event stays queued, since 8 is not above 8.
  bs()->RestoreTPL(callback);
  EXPECT_EQ(g_order, std::vector<std::string>{"notify"});
  // The notify ran at its own higher TPL; dispatch has to bring the level back to the one being
  // restored.
  EXPECT_EQ(sim.CurrentTpl(), TPL_CALLBACK);
  bs()->RestoreTPL(application);
  EXPECT_EQ(g_order, (std::vector<std::string>{"notify", "callback"}));
}

TEST_F(ServicesTest, SignalAtApplicationLevelRunsBeforeReturningAndOncePerSignalling) {
  Named a{"a"};
  EFI_EVENT e = Event(TPL_CALLBACK, &a);
  // TPL_NOTIFY is above the event's TPL_CALLBACK, so the signals below queue it instead of running
  // it.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  bs()->SignalEvent(e);
  bs()->SignalEvent(e);  // still pending: no second run
  bs()->RestoreTPL(old);
  EXPECT_EQ(g_order.size(), 1u);
  // Back at TPL_APPLICATION nothing holds the notify, so it runs inside SignalEvent and the count
  // is already 2 on the next line. It also shows that a finished run leaves the event ready to be
  // queued again.
  bs()->SignalEvent(e);
  EXPECT_EQ(g_order.size(), 2u);
  EXPECT_EQ(sim.FindEvent(e)->notifyRuns, 2u);
}

TEST_F(ServicesTest, SignallingOneMemberSignalsTheWholeGroup) {
  Named a1{"a1"}, a2{"a2"}, b{"b"}, plain{"plain"};
  // Only this member's handle is kept: signalling it must reach a2 as well, in creation order,
  // while the other group and the event without a group stay quiet.
  EFI_EVENT first = Event(TPL_CALLBACK, &a1, &GroupA);
  Event(TPL_CALLBACK, &a2, &GroupA);
  Event(TPL_CALLBACK, &b, &GroupB);
  Event(TPL_CALLBACK, &plain);
  EXPECT_EQ(bs()->SignalEvent(first), EFI_SUCCESS);
  EXPECT_EQ(g_order, (std::vector<std::string>{"a1", "a2"}));
  // The C++ entry takes the group itself and needs no member event. The a1 and a2 entries stay
  // single, so GroupA was not signalled again.
  sim.SignalEventGroup(GroupB);
  EXPECT_EQ(g_order, (std::vector<std::string>{"a1", "a2", "b"}));
}

TEST_F(ServicesTest, ClosedEventNeverRuns) {
  Named a{"a"};
  EFI_EVENT e = Event(TPL_CALLBACK, &a);
  // The raised TPL keeps the notify queued, so the close below hits an event that is signalled but
  // has not run yet. The close has to cancel that pending run.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  bs()->SignalEvent(e);
  EXPECT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  EXPECT_TRUE(g_order.empty());
  // The closed event's record still exists, so the handle is recognised and refused. Of the two
  // refused calls here only the second close is noted as misuse, which is why one entry is
  // expected below.
  EXPECT_EQ(bs()->SignalEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseEvent(e), EFI_INVALID_PARAMETER);
  // Closing it again is a use of freed memory on real firmware.
  ASSERT_EQ(sim.Misuse().size(), 1u);
  EXPECT_NE(sim.Misuse()[0].find("already closed"), std::string::npos) << sim.Misuse()[0];
  // The misuse was provoked on purpose; clearing it keeps it from counting against a check that
  // the list is empty.
  sim.ClearMisuse();
}

TEST_F(ServicesTest, NotifyMayCloseItsOwnEventOrAQueuedOne) {
  Named first{"first"}, second{"second"};
  EFI_EVENT e1 = Event(TPL_CALLBACK, &first, &GroupA);
  EFI_EVENT e2 = Event(TPL_CALLBACK, &second, &GroupA);
  // Set after both events exist, which works because Append reads the field only when it runs.
  first.closeOnRun = e2;  // queued behind it: must not run any more
  second.closeOnRun = e2;
  // Both members are queued before the first one runs. First then closes e2 while it waits in the
  // same queue, so dispatch must cope with the queue changing under it.
  sim.SignalEventGroup(GroupA);
  EXPECT_EQ(g_order, std::vector<std::string>{"first"});
  EXPECT_TRUE(sim.FindEvent(e2)->closed);

  Named self{"self"};
  EFI_EVENT e3 = Event(TPL_CALLBACK, &self);
  // Here the notify closes the event it is running for. Event records live as long as the
  // simulator, so dispatch can still use the record afterwards and FindEvent can report it as
  // closed.
  self.closeOnRun = e3;
  bs()->SignalEvent(e3);
  EXPECT_TRUE(sim.FindEvent(e3)->closed);
  EXPECT_EQ(sim.OpenEventCount(), 1u);  // e1
  bs()->CloseEvent(e1);
}

// One attempt to create an event and the status it must give. The name becomes the gtest case
// name, so it has to be unique and made of letters, digits or underscores.
struct CreateCase {
  const char *name;
  // Selects CreateEventEx; group reaches the service only when this is true.
  bool ex;
  UINT32 type;
  EFI_TPL tpl;
  // False passes a null notify function.
  bool notify;
  const EFI_GUID *group;
  EFI_STATUS expected;
};

class CreateEventChecks : public ServicesTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateEventChecks, RefuseWhatUefiRefuses) {
  const CreateCase &c = GetParam();
  Named n{"n"};
  EFI_EVENT e = nullptr;
  EFI_EVENT_NOTIFY notify = c.notify ? Append : nullptr;
  EFI_STATUS status = c.ex ? bs()->CreateEventEx(c.type, c.tpl, notify, &n, c.group, &e)
                           : bs()->CreateEvent(c.type, c.tpl, notify, &n, &e);
  EXPECT_EQ(status, c.expected);
  // A refused creation must leave no record behind: 0 events after an error, 1 after success. This
  // also relies on a new simulator having no events of its own.
  EXPECT_EQ(sim.Events().size(), EFI_ERROR(c.expected) ? 0u : 1u);
}

// Both TPL limits are exclusive for an event with a notify: TPL_APPLICATION and TPL_HIGH_LEVEL are
// refused. PlainEvent shows that TPL_APPLICATION is accepted when there is no notify to run. The
// exit-boot-services type already implies its group, so naming another one is refused.
INSTANTIATE_TEST_SUITE_P(
    Events, CreateEventChecks,
    ::testing::Values(CreateCase{"SignalWithoutNotify", false, EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"NotifyAtApplication", false, EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"NotifyAtHighLevel", false, EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"WaitAndSignal", false, EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true,
                                 nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"PlainEvent", false, 0, TPL_APPLICATION, false, nullptr, EFI_SUCCESS},
                      CreateCase{"ExitBootServicesTypeWithGroup", true, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true,
                                 &GroupA, EFI_INVALID_PARAMETER},
                      CreateCase{"GroupMember", true, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, &GroupA, EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

TEST_F(ServicesTest, ExitBootServicesSignalsItsEventType) {
  Named n{"ebs"};
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Append, &n, &e), EFI_SUCCESS);
  // The map key of 0 is accepted here, so callers need not fetch a memory map first. The notify
  // has run by the time the call returns.
  EXPECT_EQ(bs()->ExitBootServices(sim.ImageHandle(), 0), EFI_SUCCESS);
  EXPECT_EQ(g_order, std::vector<std::string>{"ebs"});
  EXPECT_TRUE(sim.BootServicesExited());
}

// --- Protocol database ---------------------------------------------------------

TEST_F(ServicesTest, InstallUninstallAndHandleProtocol) {
  // Interfaces are compared by address, so the two ints only have to be distinct objects; their
  // values play no part.
  int one = 1, two = 2;
  // A null handle asks the service to create one and write it back; the later installs then add to
  // that same handle.
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&h, &ProtocolX, EFI_NATIVE_INTERFACE, &one), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  // A handle holds one interface per GUID, so a second ProtocolX is refused even though the
  // interface differs.
  EXPECT_EQ(bs()->InstallProtocolInterface(&h, &ProtocolX, EFI_NATIVE_INTERFACE, &two), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->InstallProtocolInterface(&h, &EFI_BLOCK_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &two), EFI_SUCCESS);
  // Starts as a non-null pointer so that the failed lookup below can be seen to clear it.
  VOID *found = &found;
  EXPECT_EQ(bs()->HandleProtocol(h, &EFI_DISK_INFO_PROTOCOL_GUID, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(bs()->HandleProtocol(h, &ProtocolX, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &one);
  // Cleared so that the match below can only come from OpenProtocol writing it.
  found = nullptr;
  EXPECT_EQ(bs()->OpenProtocol(h, &ProtocolX, &found, sim.ImageHandle(), nullptr, sim::OpenGetProtocol), EFI_SUCCESS);
  EXPECT_EQ(found, &one);
  // A test-only open asks whether the protocol is present and returns no interface, so a null
  // output pointer is valid.
  EXPECT_EQ(bs()->OpenProtocol(h, &ProtocolX, nullptr, sim.ImageHandle(), nullptr, sim::OpenTestProtocol), EFI_SUCCESS);
  EXPECT_EQ(
      bs()->OpenProtocol(h, &EFI_DISK_INFO_PROTOCOL_GUID, &found, sim.ImageHandle(), nullptr, sim::OpenGetProtocol),
      EFI_UNSUPPORTED);
  // Uninstalling matches GUID and interface together. The address of two belongs to the block I/O
  // entry, so this finds nothing and ProtocolX stays for the next call.
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &ProtocolX, &two), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &ProtocolX, &one), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &EFI_BLOCK_IO_PROTOCOL_GUID, &two), EFI_SUCCESS);
  // Its last protocol gone, the handle has left the database.
  EXPECT_EQ(bs()->HandleProtocol(h, &ProtocolX, &found), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(sim.HandlesWith(ProtocolX).empty());
}

TEST_F(ServicesTest, RegistrationHandsOutOnlyLaterInstancesOneByOne) {
  int earlier = 0, first = 1, second = 2;
  // Installed before the registration is made, so the registration must not hand it out.
  sim.InstallProtocol(nullptr, ProtocolX, &earlier);
  Named watch{"watch"};
  EFI_EVENT e = Event(TPL_CALLBACK, &watch);
  VOID *registration = nullptr;
  ASSERT_EQ(bs()->RegisterProtocolNotify(&ProtocolX, e, &registration), EFI_SUCCESS);
  VOID *found = nullptr;
  // The registration key limits the search to instances that arrived after it was made, so its
  // list is empty although the protocol exists. The call below without a key searches the whole
  // database and finds it.
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &earlier);

  // With the TPL at TPL_NOTIFY both installs signal the event before its TPL_CALLBACK notify can
  // run.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  bs()->InstallProtocolInterface(&h1, &ProtocolX, EFI_NATIVE_INTERFACE, &first);
  bs()->InstallProtocolInterface(&h2, &ProtocolX, EFI_NATIVE_INTERFACE, &second);
  bs()->RestoreTPL(old);
  EXPECT_EQ(g_order, std::vector<std::string>{"watch"});  // signalled twice while pending: one run
  // Each successful call with the key takes one instance off the registration's list, oldest
  // first. The single notify run covered two arrivals, so a driver has to keep calling until
  // EFI_NOT_FOUND or it misses the second.
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &second);
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, registration, &found), EFI_NOT_FOUND);

  // A reinstalled interface counts as new for the registration.
  int third = 3;
  EXPECT_EQ(bs()->ReinstallProtocolInterface(h1, &ProtocolX, &first, &third), EFI_SUCCESS);
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &third);
  // Closing the event ends the registration.
  bs()->CloseEvent(e);
  int fourth = 4;
  sim.InstallProtocol(nullptr, ProtocolX, &fourth);
  // The two runs are one for the pair of installs and one for the reinstall. The fourth install
  // adds none, because its event was closed.
  EXPECT_EQ(g_order.size(), 2u);
}

TEST_F(ServicesTest, LocateHandleBufferComesFromThePoolInCreationOrder) {
  int x = 0;
  EFI_HANDLE a = sim.InstallProtocol(nullptr, ProtocolX, &x);
  // A handle without ProtocolX between the two matches, so the result shows filtering as well as
  // order.
  sim.InstallProtocol(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &x);
  EFI_HANDLE c = sim.InstallProtocol(nullptr, ProtocolX, &x);
  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &ProtocolX, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], a);
  EXPECT_EQ(buffer[1], c);
  // The caller owns the buffer: until it is freed the leak check names it.
  ASSERT_EQ(sim.DriverLeaks().size(), 1u);
  EXPECT_EQ(sim.DriverLeaks()[0].by, "LocateHandleBuffer");
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);

  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, sim.HandlesWith(ProtocolX).size() + 3);  // + console, image, block I/O
  bs()->FreePool(buffer);

  // On failure both outputs are reset: count still held the size of the full list, and buffer
  // still pointed at memory freed above.
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &GroupA, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  // The plan counts from the moment it is armed, so the buffers allocated earlier do not use up
  // its first attempt.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &ProtocolX, nullptr, &count, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(ServicesTest, LocateHandleReportsTheSizeItNeeds) {
  int x = 0;
  EFI_HANDLE a = sim.InstallProtocol(nullptr, ProtocolX, &x);
  EFI_HANDLE b = sim.InstallProtocol(nullptr, ProtocolX, &x);
  EFI_HANDLE handles[2] = {};
  // Room for one handle while two match. The service replaces size with the bytes it needs, and
  // the second call passes that same variable straight back in.
  UINTN size = sizeof(EFI_HANDLE);
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &ProtocolX, nullptr, &size, handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &ProtocolX, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], a);
  EXPECT_EQ(handles[1], b);
}

// --- LocateDevicePath -------------------------------------------------------------

struct LocateCase {
  const char *name;
  Bytes query;
  int handle;       // index into the platform below, -1: EFI_NOT_FOUND
  size_t consumed;  // bytes the path pointer moves
};

// 0: PciRoot/Pci(1,0)              with X
// 1: PciRoot/Pci(1,0)/Sata(0)      with X
// 2: PciRoot/Pci(1,0)/Sata(0)/HD   without X
// 3: PciRoot/Pci(2,0)              with X
const Bytes Hd = path::HardDriveMbr(1, 2048, 4096, 0x1234);
// Platform paths and queries share this root node, so the cases differ only in the nodes after it.
const Bytes Root = path::PciRoot(0);

class LocateDevicePathCases : public ServicesTest, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(LocateDevicePathCases, FindsTheLongestNodePrefixWithTheProtocol) {
  int x = 0;
  // The order here fixes the numbers used by LocateCase::handle; inserting a device in the middle
  // shifts the expected results.
  std::vector<EFI_HANDLE> handles = {
      sim.AddDevice(sim::Path({Root, path::Pci(1, 0)}), {{&ProtocolX, &x}}),
      sim.AddDevice(sim::Path({Root, path::Pci(1, 0), path::Sata(0)}), {{&ProtocolX, &x}}),
      sim.AddDevice(sim::Path({Root, path::Pci(1, 0), path::Sata(0), Hd})),
      sim.AddDevice(sim::Path({Root, path::Pci(2, 0)}), {{&ProtocolX, &x}}),
  };
  const LocateCase &c = GetParam();
  // The parameter is const while the service takes a pointer to a non-const path, so the test
  // works on its own copy. The cursor points into this copy, which must therefore outlive the
  // call.
  Bytes query = c.query;
  EFI_DEVICE_PATH_PROTOCOL *start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
  EFI_DEVICE_PATH_PROTOCOL *cursor = start;
  EFI_HANDLE device = nullptr;
  EFI_STATUS status = bs()->LocateDevicePath(&ProtocolX, &cursor, &device);
  if (c.handle < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    // A failed search leaves the caller's path pointer where it was.
    EXPECT_EQ(cursor, start);
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(device, handles[c.handle]);
  // On success the pointer stands at the first node that the device did not match, or at the end
  // node when all matched.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor) - query.data(), static_cast<long>(c.consumed));
}

// Node sizes are 12 bytes for the root, 6 for Pci and 10 for Sata. In the first case device 2
// matches more nodes but lacks ProtocolX, so device 1 wins and the pointer moves 12 + 6 + 10 = 28
// bytes. In the last case the second instance alone would match device 3, but it is not
// considered.
INSTANTIATE_TEST_SUITE_P(
    Services, LocateDevicePathCases,
    ::testing::Values(
        LocateCase{"DeeperPathStopsAtTheDeepestCarrier",
                   sim::Path({Root, path::Pci(1, 0), path::Sata(0), Hd, path::FilePath(u"\\a")}), 1, 12 + 6 + 10},
        LocateCase{"SiblingFallsBackToTheParent", sim::Path({Root, path::Pci(1, 0), path::Sata(1)}), 0, 12 + 6},
        LocateCase{"ExactPathLeavesTheEndNode", sim::Path({Root, path::Pci(2, 0)}), 3, 12 + 6},
        LocateCase{"NoPrefixNotFound", sim::Path({Root, path::Pci(3, 0)}), -1, 0},
        LocateCase{"NodeThatDiffersInAFieldNotFound", sim::Path({Root, path::Pci(1, 1)}), -1, 0},
        LocateCase{"OnlyTheFirstInstanceCounts",
                   sim::MultiInstance({sim::Path({Root, path::Pci(3, 0)}), sim::Path({Root, path::Pci(2, 0)})}), -1,
                   0}),
    [](const ::testing::TestParamInfo<LocateCase> &info) { return std::string(info.param.name); });

// --- Configuration tables ----------------------------------------------------------

TEST_F(ServicesTest, ConfigurationTablesAddReplaceAndRemove) {
  int first = 0, second = 0;
  Named watch{"watch"};
  // An event in the group named by the table's own GUID, to see that installing the table signals
  // it.
  Event(TPL_CALLBACK, &watch, &GroupA);
  EXPECT_EQ(bs()->InstallConfigurationTable(&GroupA, &first), EFI_SUCCESS);
  EXPECT_EQ(g_order.size(), 1u);  // the table's GUID names an event group too
  EXPECT_EQ(bs()->InstallConfigurationTable(&GroupB, &second), EFI_SUCCESS);
  // GroupA is already present, so its entry is replaced in place: the count stays 2 and index 0
  // now holds the new pointer.
  EXPECT_EQ(bs()->InstallConfigurationTable(&GroupA, &second), EFI_SUCCESS);
  ASSERT_EQ(sim.SystemTable()->NumberOfTableEntries, 2u);
  EXPECT_EQ(sim.SystemTable()->ConfigurationTable[0].VendorTable, &second);
  // A null table removes the entry. GroupB moves up to index 0, so an index remembered from before
  // the removal no longer names the same table.
  EXPECT_EQ(bs()->InstallConfigurationTable(&GroupA, nullptr), EFI_SUCCESS);
  ASSERT_EQ(sim.SystemTable()->NumberOfTableEntries, 1u);
  EXPECT_TRUE(sim::SameGuid(sim.SystemTable()->ConfigurationTable[0].VendorGuid, GroupB));
  EXPECT_EQ(bs()->InstallConfigurationTable(&GroupA, nullptr), EFI_NOT_FOUND);
}

// --- Memory and faults ------------------------------------------------------------

TEST_F(ServicesTest, LeakCheckCountsOnlyWhatTheCallerStillOwns) {
  // Four allocations with four fates: 10 bytes simply kept, 20 published as a configuration table,
  // 30 published as a protocol interface and 40 owned by the test. Only the first may count as a
  // leak.
  VOID *kept = nullptr, *table = nullptr, *interface = nullptr;
  bs()->AllocatePool(EfiBootServicesData, 10, &kept);
  bs()->AllocatePool(EfiRuntimeServicesData, 20, &table);
  bs()->AllocatePool(EfiBootServicesData, 30, &interface);
  void *handedOut = sim.TestAllocatePool(40);
  bs()->InstallConfigurationTable(&GroupA, table);
  EFI_HANDLE h = nullptr;
  bs()->InstallProtocolInterface(&h, &ProtocolX, EFI_NATIVE_INTERFACE, interface);
  std::vector<sim::Allocation> leaks = sim.DriverLeaks();
  EXPECT_EQ(sim.PublishedAs(table), "configuration table " + sim::GuidText(GroupA));
  EXPECT_EQ(sim.PublishedAs(interface), "protocol " + sim::GuidText(ProtocolX));
  EXPECT_EQ(sim.PublishedAs(kept), "");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].address, kept);
  EXPECT_EQ(leaks[0].size, 10u);
  // Index 9 is the last of the 10 bytes, so the fill reaches the end of the buffer.
  EXPECT_EQ(static_cast<const uint8_t *>(kept)[9], sim::Simulator::FreshMemoryByte);
  bs()->FreePool(kept);
  EXPECT_TRUE(sim.DriverLeaks().empty());
  EXPECT_TRUE(sim.IsLive(handedOut));
}

// A warning from LocateProtocol's plan comes with the interface found; an
// error fails the call; with nothing to find the warning is not answered.
TEST_F(ServicesTest, LocateProtocolAnswersAPlannedWarningWithItsWork) {
  int instance = 1;
  sim.InstallProtocol(nullptr, ProtocolX, &instance);
  VOID *found = nullptr;
  // A warning is not an error in EFI terms, so the service still does its work and returns the
  // warning in place of EFI_SUCCESS. The plan covers one call; the next lookup succeeds normally.
  sim.FailService("LocateProtocol", sim::FaultPlan::Once(1, EFI_WARN_STALE_DATA));
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, nullptr, &found), EFI_WARN_STALE_DATA);
  EXPECT_EQ(found, &instance);
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, nullptr, &found), EFI_SUCCESS);
  sim.FailService("LocateProtocol", sim::FaultPlan::Once(1, EFI_WARN_STALE_DATA));
  // No handle carries GroupA as a protocol, so the real EFI_NOT_FOUND takes precedence over the
  // planned warning.
  EXPECT_EQ(bs()->LocateProtocol(&GroupA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  found = &instance;
  sim.FailService("LocateProtocol", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(bs()->LocateProtocol(&ProtocolX, nullptr, &found), EFI_DEVICE_ERROR);
}

// Every consultation of a fault plan counts as a failure point, armed or
// not, whatever the variable name: a sweep learns from it how far to go.
TEST_F(ServicesTest, FaultPointsCountEveryCallOfAService) {
  EXPECT_EQ(sim.FaultPoints("LocateProtocol"), 0u);
  VOID *interface = nullptr;
  // ProtocolX is not installed and no plan is armed, yet both calls count: a failure point is the
  // call itself, whatever its outcome.
  bs()->LocateProtocol(&ProtocolX, nullptr, &interface);
  bs()->LocateProtocol(&ProtocolX, nullptr, &interface);
  EXPECT_EQ(sim.FaultPoints("LocateProtocol"), 2u);
  // The plan waits for "Other" while the call below asks for "Some". The name narrows the plan's
  // own count, not the failure point count.
  sim.FailService("GetVariable", sim::FaultPlan::Once(1).ForVariable(u"Other"));
  UINTN size = 0;
  sim.RuntimeServices()->GetVariable(u"Some", &GroupA, nullptr, &size, nullptr);
  EXPECT_EQ(sim.FaultPoints("GetVariable"), 1u);
  VOID *buffer = nullptr;
  bs()->AllocatePool(EfiBootServicesData, 8, &buffer);
  EXPECT_EQ(sim.FaultPoints(sim::AllocationFault), 1u);
  // The attempt counter and the failure points under the shared allocation key must agree, since a
  // failure sweep can take its range from either.
  EXPECT_EQ(sim.FaultPoints(sim::AllocationFault), sim.AllocationAttempts());
  bs()->FreePool(buffer);
}

// A run that never stops calling the firmware ends the process with the
// last calls, instead of hanging the test.
TEST(SimulatorDeathTest, CallLimitEndsARunThatDoesNotStop) {
  // gtest runs the block in a child process and matches the text against its stderr. The limit is
  // 5 and the loop would make 10 calls, so the abort comes at the sixth. Building the simulator
  // inside the block keeps it out of the parent process.
  EXPECT_DEATH(
      {
        sim::Simulator s;
        s.callLimit = 5;
        VOID *interface = nullptr;
        for (int i = 0; i < 10; i++) s.BootServices()->LocateProtocol(&ProtocolX, nullptr, &interface);
      },
      "more than 5 firmware calls");
}

TEST_F(ServicesTest, BadFreesAreMisuse) {
  VOID *buffer = nullptr;
  bs()->AllocatePool(EfiBootServicesData, 8, &buffer);
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  // The address is no longer a live allocation, so the second free is refused and noted as the
  // first misuse.
  EXPECT_EQ(bs()->FreePool(buffer), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % 4096, 0u);
  // The page count must match the allocation. Asking for 1 of the 2 pages frees nothing and is
  // noted as the second misuse, and the block stays whole for the correct call below.
  EXPECT_EQ(bs()->FreePages(pages, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePages(pages, 2), EFI_SUCCESS);
  EXPECT_EQ(sim.Misuse().size(), 2u);
  sim.ClearMisuse();
}

// AllocateMaxAddress places the pages at or below the given address (the
// host heap lies above 4 GiB, so this is real placement, not luck), with the
// memory type asked for.
struct MaxAddressCase {
  const char *name;
  // The highest address the last allocated byte may have, itself included.
  EFI_PHYSICAL_ADDRESS limit;
  UINTN pages;
  EFI_MEMORY_TYPE type;
};

class MaxAddressPages : public ServicesTest, public ::testing::WithParamInterface<MaxAddressCase> {};

TEST_P(MaxAddressPages, LieAtOrBelowTheLimit) {
  const MaxAddressCase &c = GetParam();
  // This variable carries the limit into AllocatePages and the address of the first page out of
  // it.
  EFI_PHYSICAL_ADDRESS memory = c.limit;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, c.type, c.pages, &memory), EFI_SUCCESS);
  EXPECT_EQ(memory % 4096, 0u);
  // The last byte is what the limit governs, not the first page's address, hence the size minus 1.
  EXPECT_LE(memory + c.pages * 4096 - 1, c.limit);
  const sim::Allocation *a = sim.FindAllocation(reinterpret_cast<void *>(memory));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->pages);
  EXPECT_EQ(a->size, c.pages * 4096);
  EXPECT_EQ(a->type, c.type);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(memory);
  // Reading the first and the last byte shows that the whole range is really mapped and filled,
  // not merely reported as allocated.
  EXPECT_EQ(bytes[0], sim::Simulator::FreshMemoryByte);
  EXPECT_EQ(bytes[c.pages * 4096 - 1], sim::Simulator::FreshMemoryByte);
  EXPECT_EQ(sim.DriverLeaks().size(), 1u);
  EXPECT_EQ(bs()->FreePages(memory, c.pages), EFI_SUCCESS);
  EXPECT_TRUE(sim.DriverLeaks().empty());
}

// With the limit 0x20000800 and 2 pages (0x2000 bytes), the highest page-aligned start that fits
// is 0x1FFFE000, which ends at 0x1FFFFFFF. Starting one page higher would end at 0x20000FFF, past
// the limit.
INSTANTIATE_TEST_SUITE_P(Services, MaxAddressPages,
                         ::testing::Values(MaxAddressCase{"Below4GiB", 0xFFFFFFFF, 1, EfiReservedMemoryType},
                                           MaxAddressCase{"Below4GiBSeveralPages", 0xFFFFFFFF, 3, EfiBootServicesData},
                                           MaxAddressCase{"Below1GiB", 0x3FFFFFFF, 1, EfiRuntimeServicesData},
                                           // A limit that is not one below a page boundary.
                                           MaxAddressCase{"UnalignedLimit", 0x20000800, 2, EfiLoaderData}),
                         [](const ::testing::TestParamInfo<MaxAddressCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(ServicesTest, MaxAddressPagesLeftAtTheEndAreReleasedWithTheSimulator) {
  // Mapped pages go back to the host as mappings when the simulator ends;
  // handing them to the heap's free would be a bad free that ASan stops.
  sim::Simulator other;
  EFI_PHYSICAL_ADDRESS memory = 0xFFFFFFFF;
  ASSERT_EQ(other.BootServices()->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &memory), EFI_SUCCESS);
  // The pages are deliberately left allocated, so they are marked as the test's own and do not
  // count as a driver leak.
  other.MarkTestOwned(reinterpret_cast<void *>(memory));
  // Constructing the second simulator made it current; the fixture's one has to take over again,
  // since services and notifies act on the current one.
  sim.MakeCurrent();
}

TEST_F(ServicesTest, MaxAddressTooLowForThePagesFindsNothing) {
  // By size alone a page would fit below this limit, but the simulator places nothing that low.
  // The failure leaves the limit in the variable and records no allocation.
  EFI_PHYSICAL_ADDRESS memory = 0xFFFF;
  EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &memory), EFI_NOT_FOUND);
  EXPECT_EQ(memory, 0xFFFFu);
  EXPECT_TRUE(sim.LiveAllocations().empty());
}

TEST_F(ServicesTest, MemoryTypesThatCannotBeAllocated) {
  // 0x6FFFFFFF lies directly below 0x70000000, which is allocated successfully at the end of this
  // test, so the two together pin the edge of the accepted range.
  for (UINT32 type : {7u, 14u, 15u, 16u, 0x6FFFFFFFu}) {
    SCOPED_TRACE("memory type " + std::to_string(type));
    // A limit that other tests allocate under successfully, so the memory type is the only reason
    // left for a refusal.
    EFI_PHYSICAL_ADDRESS memory = 0xFFFFFFFF;
    EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, static_cast<EFI_MEMORY_TYPE>(type), 1, &memory),
              EFI_INVALID_PARAMETER);
    VOID *buffer = nullptr;
    EXPECT_EQ(bs()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(type), 8, &buffer), EFI_INVALID_PARAMETER);
  }
  // The operating system vendors' range is allowed.
  EFI_PHYSICAL_ADDRESS memory = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x70000000U), 1, &memory), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePages(memory, 1), EFI_SUCCESS);
  EXPECT_TRUE(sim.LiveAllocations().empty());
}

struct FaultCase {
  const char *name;
  sim::FaultPlan plan;
  // Its length also sets how many attempts the test makes.
  std::vector<bool> fails;  // per allocation attempt
};

class AllocationFaults : public ServicesTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AllocationFaults, FailTheChosenAttempts) {
  sim.FailService(sim::AllocationFault, GetParam().plan);
  // Even rounds allocate a 4-byte pool buffer and odd rounds one 4096-byte page, so the attempts
  // alternate between the two sizes.
  for (size_t i = 0; i < GetParam().fails.size(); i++) {
    VOID *buffer = nullptr;
    EFI_PHYSICAL_ADDRESS pages = 0;
    // Pool and page allocations share the count.
    EFI_STATUS status = i % 2 == 0 ? bs()->AllocatePool(EfiBootServicesData, 4, &buffer)
                                   : bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages);
    EXPECT_EQ(status, GetParam().fails[i] ? GetParam().plan.status : EFI_SUCCESS) << "attempt " << i + 1;
    // A failed attempt leaves its output at null or 0, so only what was really allocated is given
    // back.
    if (buffer != nullptr) bs()->FreePool(buffer);
    if (pages != 0) bs()->FreePages(pages, 1);
  }
  // Failed attempts are counted too, which lets a sweep number its failures by attempt.
  EXPECT_EQ(sim.AllocationAttempts(), GetParam().fails.size());
}

// In the last case the attempts have sizes 4, 4096, 4 and 4096. Only the 4096-byte ones count, so
// the second of them is attempt 4. Without the size filter, Once(2) fails attempt 2, as in the
// first case.
INSTANTIATE_TEST_SUITE_P(
    Services, AllocationFaults,
    ::testing::Values(
        FaultCase{"SecondOnly", sim::FaultPlan::Once(2), {false, true, false, false}},
        FaultCase{"FromTheThirdOn", sim::FaultPlan::From(3), {false, false, true, true}},
        FaultCase{"ChosenStatus", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR), {true, false}},
        // Only the page allocations (4096 bytes) count towards the second.
        FaultCase{"OfOneSizeOnly", sim::FaultPlan::Once(2).ForAllocationSize(4096), {false, false, false, true}}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(ServicesTest, StallAdvancesTheVirtualClock) {
  UINTN seen = 0;
  // The callback holds a reference to a local while the fixture's simulator lives on after the
  // test body, so no Stall may follow once this test has returned.
  sim.onStall = [&](UINTN us) { seen += us; };
  bs()->Stall(150);
  bs()->Stall(50);
  // 150 + 50 = 200: the clock adds up across calls, and the callback is given each call's own
  // duration, not the running total.
  EXPECT_EQ(sim.ClockMicroseconds(), 200u);
  EXPECT_EQ(seen, 200u);
  EXPECT_EQ(sim.CallNames(), (std::vector<std::string>{"Stall", "Stall"}));
}

TEST_F(ServicesTest, ConsoleRecordsText) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = sim.SystemTable()->ConOut;
  out->OutputString(out, u"Boot ");
  // The two writes are joined with nothing between them, and the carriage return and line feed are
  // kept as written.
  out->OutputString(out, u"0001\r\n");
  EXPECT_EQ(sim.ConsoleText(), u"Boot 0001\r\n");
}

// The call log writes its numbers and GUIDs without snprintf; tests compare
// against texts in printf's forms, so the two must agree digit for digit.
TEST(CallLogText, NumbersAndGuidsAreWrittenAsPrintfWouldWriteThem) {
  // The values sit on the edges of a hand-written conversion: 0 must still give one digit, 9 and
  // 0xA lie either side of the step from digits to letters, 0x10 and 0x30000017 contain zeros that
  // must not be dropped, and the last two use all 16 digits.
  for (uint64_t value : {uint64_t{0}, uint64_t{9}, uint64_t{0xA}, uint64_t{0x10}, uint64_t{0x30000017},
                         uint64_t{0xFEDCBA9876543210}, UINT64_MAX}) {
    // The longest text is "0x" with 16 digits and the terminator, 19 bytes in all.
    char expected[24];
    std::snprintf(expected, sizeof(expected), "0x%llX", static_cast<unsigned long long>(value));
    EXPECT_EQ(sim::HexText(value), expected);
    // The append form must extend the text already there, not replace it.
    std::string appended = "at ";
    sim::AppendHexText(appended, value);
    EXPECT_EQ(appended, std::string("at ") + expected);
  }
  // Several fields start with zeros, so missing padding would show. The expected text is
  // 0123ABCD-00EF-F00D-0123-456789ABCDEF.
  const EFI_GUID guid = {0x0123ABCD, 0x00EF, 0xF00D, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  char expected[40];
  std::snprintf(expected, sizeof(expected), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  EXPECT_EQ(sim::GuidText(guid), expected);
}

}  // namespace
