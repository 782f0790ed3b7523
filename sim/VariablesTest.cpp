// The simulated variable services: sizing, deletion, attributes, fault plans,
// and NVRAM carried from one simulated boot to the next.
#include <gtest/gtest.h>

#include "sim/LoadOptionBuilder.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_GUID Vendor = {0xA5DABCF0, 0xC7A1, 0x4370, {0x8C, 0x21, 0xFA, 0x50, 0xD3, 0x22, 0xA4, 0x3E}};
constexpr UINT32 NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariablesTest : public sim::SimulatorTest {
 protected:
  EFI_RUNTIME_SERVICES *rt() { return sim.RuntimeServices(); }
  EFI_STATUS Set(const CHAR16 *name, UINT32 attributes, std::vector<uint8_t> data, const EFI_GUID &g = Vendor) {
    return rt()->SetVariable(name, &g, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
};

TEST_F(VariablesTest, TooSmallReportsTheNeededSizeAndAttributes) {
  ASSERT_EQ(Set(u"Record", NvBs, {1, 2, 3, 4, 5}), EFI_SUCCESS);
  UINT32 attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, NvBs);
  uint8_t data[8] = {};
  size = 4;
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(data[0], 0);  // nothing written on a short buffer
  size = sizeof(data);
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(data[4], 5);
  EXPECT_EQ(rt()->GetVariable(u"Record", &Vendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, KeyedByNameAndVendor) {
  Set(u"Same", NvBs, {1});
  Set(u"Same", NvBs, {2}, EFI_GLOBAL_VARIABLE_GUID);
  uint8_t value = 0;
  UINTN size = 1;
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
  EXPECT_EQ(rt()->SetVariable(u"B", &Vendor, 0, 1, "x"), EFI_SUCCESS);
  EXPECT_EQ(sim.Variables().Count(), 0u);
  EXPECT_EQ(Set(u"A", NvBs, {}), EFI_NOT_FOUND);
}

TEST_F(VariablesTest, AttributesAreChecked) {
  EXPECT_EQ(Set(u"RtOnly", EFI_VARIABLE_RUNTIME_ACCESS, {1}), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Set(u"Kept", NvBs, {1}), EFI_SUCCESS);
  // An existing variable keeps its attributes.
  EXPECT_EQ(Set(u"Kept", EFI_VARIABLE_BOOTSERVICE_ACCESS, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Kept", NvBs, {2, 3}), EFI_SUCCESS);
  EXPECT_EQ(sim.Variables().Find(u"Kept", Vendor)->data, (std::vector<uint8_t>{2, 3}));
}

TEST_F(VariablesTest, FaultPlansChooseCallStatusAndName) {
  Set(u"BootCurrent", EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 0}, EFI_GLOBAL_VARIABLE_GUID);
  Set(u"PetAlertCfg", NvBs, {2});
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

  sim.FailService("SetVariable", sim::FaultPlan::From(1, EFI_WRITE_PROTECTED));
  EXPECT_EQ(Set(u"New", NvBs, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"New", NvBs, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(sim.Variables().Find(u"New", Vendor), nullptr);
  EXPECT_EQ(sim.CountCalls("SetVariable", "New " + sim::GuidText(Vendor) + " attributes=0x3 size=1"), 2u);
}

TEST_F(VariablesTest, NonVolatileVariablesCarryIntoTheNextBoot) {
  Set(u"Stored", NvBs, {7});
  Set(u"Volatile", EFI_VARIABLE_BOOTSERVICE_ACCESS, {8});
  sim::SetBootCurrent(sim, 3);
  sim::VariableStore nvram = sim.NextBootVariables();
  {
    sim::Simulator next;
    next.Variables() = nvram;
    EXPECT_EQ(sim::Simulator::Current(), &next);
    uint8_t value = 0;
    UINTN size = 1;
    EXPECT_EQ(next.RuntimeServices()->GetVariable(u"Stored", &Vendor, nullptr, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(next.RuntimeServices()->GetVariable(u"Volatile", &Vendor, nullptr, &size, &value), EFI_NOT_FOUND);
    EXPECT_EQ(next.Variables().Find(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID), nullptr);
  }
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
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    seen.push_back(name);
  }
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
