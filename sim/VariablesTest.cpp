// The simulated variable services: sizing, deletion, attributes, fault plans,
// and NVRAM carried from one simulated boot to the next.
#include <gtest/gtest.h>

#include "sim/LoadOptionBuilder.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_GUID Vendor = {0xA5DABCF0, 0xC7A1, 0x4370, {0x8C, 0x21, 0xFA, 0x50, 0xD3, 0x22, 0xA4, 0x3E}};
// 0x1 | 0x2 = 0x3, the value the call log shows as attributes=0x3.
constexpr UINT32 NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Writes and reads go through the runtime services table, so the service's own checks apply. The
// tests look into sim.Variables() directly when they need to see what was really stored.
class VariablesTest : public sim::SimulatorTest {
 protected:
  EFI_RUNTIME_SERVICES *rt() { return sim.RuntimeServices(); }
  EFI_STATUS Set(const CHAR16 *name, UINT32 attributes, std::vector<uint8_t> data, const EFI_GUID &g = Vendor) {
    // An empty vector becomes size 0 with a null pointer, the form these tests use to ask for a
    // deletion.
    return rt()->SetVariable(name, &g, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
};

TEST_F(VariablesTest, TooSmallReportsTheNeededSizeAndAttributes) {
  ASSERT_EQ(Set(u"Record", NvBs, {1, 2, 3, 4, 5}), EFI_SUCCESS);
  UINT32 attributes = 0;
  UINTN size = 0;
  // Size 0 with a null buffer is the usual size query. The call fails, yet it must still fill in
  // both the size and the attributes.
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, NvBs);
  uint8_t data[8] = {};
  // One byte short of the five stored.
  size = 4;
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(data[0], 0);  // nothing written on a short buffer
  size = sizeof(data);
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(data[4], 5);
  // The size is 5 from the read above, so it is large enough. The null buffer is now the error,
  // not the size.
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, KeyedByNameAndVendor) {
  Set(u"Same", NvBs, {1});
  Set(u"Same", NvBs, {2}, EFI_GLOBAL_VARIABLE_GUID);
  uint8_t value = 0;
  UINTN size = 1;
  // Each successful read sets size to the one byte stored, so it can be passed on unchanged to the
  // next call.
  EXPECT_EQ(rt()->GetVariable(u"Same", &Vendor, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(rt()->GetVariable(u"Same", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(rt()->GetVariable(u"Other", &Vendor, nullptr, &size, &value), EFI_NOT_FOUND);
}

TEST_F(VariablesTest, SizeZeroOrAttributesZeroDelete) {
  Set(u"A", NvBs, {1});
  Set(u"B", NvBs, {1});
  EXPECT_EQ(Set(u"A", NvBs, {}), EFI_SUCCESS);
  // Attributes 0 delete even though a size of 1 and data are passed.
  EXPECT_EQ(rt()->SetVariable(u"B", &Vendor, 0, 1, "x"), EFI_SUCCESS);
  EXPECT_EQ(sim.Variables().Count(), 0u);
  // The variable went in the first deletion, so a second one has nothing to find.
  EXPECT_EQ(Set(u"A", NvBs, {}), EFI_NOT_FOUND);
}

TEST_F(VariablesTest, AttributesAreChecked) {
  // Runtime access is only valid together with boot-service access.
  EXPECT_EQ(Set(u"RtOnly", EFI_VARIABLE_RUNTIME_ACCESS, {1}), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Set(u"Kept", NvBs, {1}), EFI_SUCCESS);
  // An existing variable keeps its attributes.
  EXPECT_EQ(Set(u"Kept", EFI_VARIABLE_BOOTSERVICE_ACCESS, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Kept", NvBs, {2, 3}), EFI_SUCCESS);
  EXPECT_EQ(sim.Variables().Find(u"Kept", Vendor)->data, (std::vector<uint8_t>{2, 3}));
}

// Deleting with attributes: only the variable's own; attributes 0 delete
// whatever the variable has.
TEST_F(VariablesTest, DeletionNeedsTheVariablesOwnAttributesOrNone) {
  constexpr UINT32 NvBsRt = NvBs | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Set(u"Os", NvBsRt, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Os", NvBs, {}), EFI_INVALID_PARAMETER);
  // Different attributes are refused for a write as for a deletion, and the checks below see the
  // old data and attributes untouched.
  EXPECT_EQ(Set(u"Os", NvBs, {9}), EFI_INVALID_PARAMETER);
  ASSERT_NE(sim.Variables().Find(u"Os", Vendor), nullptr);
  EXPECT_EQ(sim.Variables().Find(u"Os", Vendor)->data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(sim.Variables().Find(u"Os", Vendor)->attributes, NvBsRt);
  EXPECT_EQ(rt()->SetVariable(u"Os", &Vendor, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(sim.Variables().Find(u"Os", Vendor), nullptr);
  ASSERT_EQ(Set(u"Os", NvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Os", NvBsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(sim.Variables().Find(u"Os", Vendor), nullptr);
  // Gone: written again with other attributes, it takes those.
  EXPECT_EQ(Set(u"Os", NvBs, {4}), EFI_SUCCESS);
  EXPECT_EQ(sim.Variables().Find(u"Os", Vendor)->attributes, NvBs);
}

// After ExitBootServices an operating system sees and writes only
// non-volatile runtime variables; boot-service ones stay as they were, out
// of its reach, and carry into the next boot.
TEST_F(VariablesTest, AtRuntimeOnlyRuntimeVariablesAreReachable) {
  // The three variables cover the cases after ExitBootServices: Firmware lacks runtime access and
  // is hidden, Shared is non-volatile with runtime access and can be written, and ReadOnly is
  // volatile with runtime access and can only be read.
  constexpr UINT32 NvBsRt = NvBs | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 BsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Set(u"Firmware", NvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Shared", NvBsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"ReadOnly", BsRt, {3}), EFI_SUCCESS);
  sim.ExitBootServices();

  uint8_t data[4] = {};
  UINTN size = sizeof(data);
  EXPECT_EQ(rt()->GetVariable(u"Firmware", &Vendor, nullptr, &size, data), EFI_NOT_FOUND);
  // GetVariable uses size for input and output, so the full capacity is set again before each
  // read.
  size = sizeof(data);
  EXPECT_EQ(rt()->GetVariable(u"Shared", &Vendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(data[0], 2);
  size = sizeof(data);
  EXPECT_EQ(rt()->GetVariable(u"ReadOnly", &Vendor, nullptr, &size, data), EFI_SUCCESS);

  EXPECT_EQ(Set(u"Firmware", NvBsRt, {9}), EFI_INVALID_PARAMETER);  // the name is taken
  EXPECT_EQ(Set(u"Firmware", NvBs, {9}), EFI_INVALID_PARAMETER);
  // Firmware is hidden from the caller, so deleting it reports that it does not exist. ReadOnly
  // below is visible but volatile, so deleting that one is an invalid request instead.
  EXPECT_EQ(rt()->SetVariable(u"Firmware", &Vendor, 0, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"ReadOnly", BsRt, {9}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVariable(u"ReadOnly", &Vendor, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"NewBoot", NvBs, {5}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Shared", NvBsRt, {6}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Planted", NvBsRt, {7}), EFI_SUCCESS);

  std::vector<std::u16string> seen;
  // An empty name asks for the first variable. After that, name and guid hold the last result and
  // tell the service where to go on, so the loop must not change them.
  CHAR16 name[32] = {0};
  EFI_GUID guid{};
  for (;;) {
    // The call may overwrite the size, so the capacity in bytes is given afresh each time.
    UINTN nameSize = sizeof(name);
    if (rt()->GetNextVariableName(&nameSize, name, &guid) != EFI_SUCCESS) break;
    seen.push_back(name);
  }
  // Creation order without Firmware. Planted comes last because it was added after
  // ExitBootServices.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Shared", u"ReadOnly", u"Planted"}));

  sim::VariableStore next = sim.NextBootVariables();
  ASSERT_NE(next.Find(u"Firmware", Vendor), nullptr);
  EXPECT_EQ(next.Find(u"Firmware", Vendor)->data, (std::vector<uint8_t>{1}));
  EXPECT_EQ(next.Find(u"Shared", Vendor)->data, (std::vector<uint8_t>{6}));
  EXPECT_EQ(next.Find(u"Planted", Vendor)->attributes, NvBsRt);
  // Readable at runtime, but without the non-volatile attribute it does not outlast the boot.
  EXPECT_EQ(next.Find(u"ReadOnly", Vendor), nullptr);
}

TEST_F(VariablesTest, FaultPlansChooseCallStatusAndName) {
  Set(u"BootCurrent", EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 0}, EFI_GLOBAL_VARIABLE_GUID);
  Set(u"PetAlertCfg", NvBs, {2});
  // Only GetVariable calls for PetAlertCfg count towards the 2. The first passes, the BootCurrent
  // read in between is skipped, the second fails with EFI_DEVICE_ERROR and the third passes again.
  sim.FailService("GetVariable", sim::FaultPlan::Once(2, EFI_DEVICE_ERROR).ForVariable(u"PetAlertCfg"));
  uint8_t data[2];
  UINTN size = sizeof(data);
  auto get = [&](const CHAR16 *name, const EFI_GUID &g) {
    size = sizeof(data);
    return rt()->GetVariable(name, &g, nullptr, &size, data);
  };
  EXPECT_EQ(get(u"PetAlertCfg", Vendor), EFI_SUCCESS);
  EXPECT_EQ(get(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID), EFI_SUCCESS);  // not counted
  EXPECT_EQ(get(u"PetAlertCfg", Vendor), EFI_DEVICE_ERROR);
  EXPECT_EQ(get(u"PetAlertCfg", Vendor), EFI_SUCCESS);

  // Unlike Once, this plan keeps failing from the first call on, and it applies to whatever
  // variable is written.
  sim.FailService("SetVariable", sim::FaultPlan::From(1, EFI_WRITE_PROTECTED));
  EXPECT_EQ(Set(u"New", NvBs, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"New", NvBs, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(sim.Variables().Find(u"New", Vendor), nullptr);
  // Refused calls are logged as well, so both attempts are counted although nothing was stored.
  EXPECT_EQ(sim.CountCalls("SetVariable", "New " + sim::GuidText(Vendor) + " attributes=0x3 size=1"), 2u);
}

TEST_F(VariablesTest, NonVolatileVariablesCarryIntoTheNextBoot) {
  Set(u"Stored", NvBs, {7});
  Set(u"Volatile", EFI_VARIABLE_BOOTSERVICE_ACCESS, {8});
  // BootCurrent belongs to this boot only; the check on the next store below expects it to be
  // gone.
  sim::SetBootCurrent(sim, 3);
  sim::VariableStore nvram = sim.NextBootVariables();
  {
    sim::Simulator next;
    next.Variables() = nvram;
    // Constructing a second simulator makes it the current one without any further call.
    EXPECT_EQ(sim::Simulator::Current(), &next);
    uint8_t value = 0;
    UINTN size = 1;
    EXPECT_EQ(next.RuntimeServices()->GetVariable(u"Stored", &Vendor, nullptr, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(next.RuntimeServices()->GetVariable(u"Volatile", &Vendor, nullptr, &size, &value), EFI_NOT_FOUND);
    EXPECT_EQ(next.Variables().Find(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID), nullptr);
  }
  // Hands the role of current simulator back to the fixture's own before the test ends.
  sim.MakeCurrent();
}

TEST_F(VariablesTest, NextVariableNameWalksTheStore) {
  Set(u"First", NvBs, {1});
  Set(u"Second", NvBs, {1}, EFI_GLOBAL_VARIABLE_GUID);
  CHAR16 name[32] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    UINTN size = sizeof(name);
    EFI_STATUS status = rt()->GetNextVariableName(&size, name, &guid);
    // Only EFI_NOT_FOUND ends the walk. The assertion below leaves the test on any other failure,
    // so an error cannot loop forever or pass for the end of the store.
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    seen.push_back(name);
  }
  // The walk crosses vendor GUIDs: Second is found although it is stored under another GUID than
  // First.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"First", u"Second"}));
}

TEST_F(VariablesTest, ResetIsRecorded) {
  uint8_t data[3] = {1, 2, 3};
  rt()->ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR, sizeof(data), data);
  ASSERT_EQ(sim.Resets().size(), 1u);
  EXPECT_EQ(sim.Resets()[0].type, EfiResetWarm);
  EXPECT_EQ(sim.Resets()[0].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(sim.Resets()[0].data, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
