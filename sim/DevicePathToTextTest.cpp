// The device-path-to-text model: what it records, the pool strings it hands
// out, and its answers without memory, for a NULL argument and once it is
// uninstalled.
#include <gtest/gtest.h>

#include <string>

#include "sim/DevicePathBuilder.h"
#include "sim/DevicePathToText.h"
#include "sim/Testing.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

// Exercises the text model as a driver would: install it, locate the protocol through boot
// services, call its members and free the strings. The checks then compare the model's own call
// list with the simulator's log, pool and misuse records. Those differ on purpose in one case,
// since a call after uninstalling is reported as misuse and never reaches the call list.
class DevicePathToTextModelTest : public sim::SimulatorTest {
 protected:
  // Uses EXPECT because an ASSERT cannot return from a function with a return value. On failure
  // the pointer may be null, so each test asserts on it before use.
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Locate() {
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *p = nullptr;
    EXPECT_EQ(sim.BootServices()->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<VOID **>(&p)),
              EFI_SUCCESS);
    return p;
  }
  void Free(CHAR16 *text) { EXPECT_EQ(sim.BootServices()->FreePool(text), EFI_SUCCESS); }
};

TEST_F(DevicePathToTextModelTest, RecordsEachCallAndAnswersAFreshPoolString) {
  sim::DevicePathToTextModel &model = sim::InstallDevicePathToText(sim);
  model.pathText = u"PciRoot(0x0)/Pci(0x1D,0x0)";
  model.nodeText = u"Pci(0x1D,0x0)";
  // Two instances make 12 + 4 + 6 + 4 = 26 bytes. The End Instance node in the middle checks that
  // recording does not stop at the first end node.
  const Bytes path = sim::MultiInstance({sim::Path({path::PciRoot(0)}), sim::Path({path::Pci(0x1D, 0)})});
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *p = Locate();
  ASSERT_NE(p, nullptr);
  const auto *devicePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());

  CHAR16 *first = p->ConvertDevicePathToText(devicePath, FALSE, TRUE);
  CHAR16 *second = p->ConvertDevicePathToText(devicePath, TRUE, FALSE);
  // Passing the start of the whole path shows that the node member reads just the first node, here
  // the 12 bytes of PciRoot.
  CHAR16 *node = p->ConvertDeviceNodeToText(devicePath, TRUE, TRUE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(node, nullptr);
  // The same path converted twice must give two buffers, since the caller frees each one
  // separately.
  EXPECT_NE(first, second);
  EXPECT_EQ(std::u16string(first), u"PciRoot(0x0)/Pci(0x1D,0x0)");
  EXPECT_EQ(std::u16string(node), u"Pci(0x1D,0x0)");
  ASSERT_NE(sim.FindAllocation(first), nullptr);
  // The text has 26 characters, so with its terminator the allocation is 27 * 2 = 54 bytes.
  EXPECT_EQ(sim.FindAllocation(first)->size, (model.pathText.size() + 1) * 2);
  EXPECT_EQ(sim.FindAllocation(first)->type, EfiBootServicesData);

  ASSERT_EQ(model.calls.size(), 3u);
  EXPECT_EQ(model.calls[0].member, "ConvertDevicePathToText");
  EXPECT_EQ(model.calls[0].argument, devicePath);
  EXPECT_EQ(model.calls[0].bytes, path);  // both instances, up to End Entire
  EXPECT_FALSE(model.calls[0].displayOnly);
  EXPECT_TRUE(model.calls[0].allowShortcuts);
  EXPECT_EQ(model.calls[0].result, first);
  EXPECT_TRUE(model.calls[1].displayOnly);
  EXPECT_FALSE(model.calls[1].allowShortcuts);
  EXPECT_EQ(model.calls[2].member, "ConvertDeviceNodeToText");
  EXPECT_EQ(model.calls[2].bytes, path::PciRoot(0));  // the one node
  // Only the first of the two path conversions had this pair of flags; the second had them the
  // other way round.
  EXPECT_EQ(sim.CountCalls("DevicePathToText.ConvertDevicePathToText", "displayOnly=0 allowShortcuts=1"), 1u);
  // The strings are the caller's: unfreed they count as the driver's leaks.
  EXPECT_EQ(sim.DriverLeaks().size(), 3u);
  Free(first);
  Free(second);
  Free(node);
}

TEST_F(DevicePathToTextModelTest, AnswersNullWithoutMemoryAndForANullArgument) {
  sim::DevicePathToTextModel &model = sim::InstallDevicePathToText(sim);
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *p = Locate();
  ASSERT_NE(p, nullptr);
  const Bytes path = sim::Path({path::PciRoot(0)});
  // The plan is used up by the first conversion. The null answer to the second one therefore comes
  // from its null argument.
  sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
  EXPECT_EQ(p->ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), FALSE, TRUE),
            nullptr);
  EXPECT_EQ(p->ConvertDevicePathToText(nullptr, FALSE, TRUE), nullptr);
  // Failed calls are recorded too, and the first still holds the full path bytes because they are
  // copied before the allocation is tried.
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].bytes, path);
  EXPECT_EQ(model.calls[0].result, nullptr);
  EXPECT_TRUE(model.calls[1].bytes.empty());
  EXPECT_EQ(sim.AllocationAttempts(), 1u);  // nothing is allocated for a NULL path
}

TEST_F(DevicePathToTextModelTest, ACallAfterUninstallingIsMisuse) {
  sim::DevicePathToTextModel &model = sim::InstallDevicePathToText(sim);
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *p = Locate();
  ASSERT_NE(p, nullptr);
  // The model object outlives its protocol, so p can still be called. The lookup by handle is what
  // no longer finds a model.
  ASSERT_EQ(sim.UninstallProtocol(model.handle, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, model.Protocol()), EFI_SUCCESS);
  const Bytes path = sim::Path({path::PciRoot(0)});
  EXPECT_EQ(p->ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), FALSE, TRUE),
            nullptr);
  // Exactly one note is expected, for the single call made through the stale pointer.
  ASSERT_EQ(sim.Misuse().size(), 1u);
  EXPECT_NE(sim.Misuse()[0].find("uninstalled"), std::string::npos);
  sim.ClearMisuse();
  // The call returned before the recording step, so the model's list stays empty.
  EXPECT_TRUE(model.calls.empty());
}

}  // namespace
