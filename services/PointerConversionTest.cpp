// Pointer registration with the PointerConversionProtocol: only a runtime
// image registers, nothing happens in SMM, a protocol that comes late is
// awaited, and shut-down undoes whichever of the two start-up left behind.
#include <gtest/gtest.h>

#include "services/PhaseTestSupport.h"
#include "services/PointerConversion.h"
#include "sim/DriverImage.h"
#include "sim/PointerConversion.h"

namespace {

using phase_test::PhaseTest;
using phase_test::Where;

// The protocol's GUID as it appears in the call log, used to count the calls that concern this
// protocol and leave out other lookups.
const std::string ConversionText = sim::GuidText(PointerConversionProtocolGuid);
// The address of the driver's variable, not the protocol it points to; this is the value the model
// should record as registered.
VOID **const ProtocolPointer = reinterpret_cast<VOID **>(&ThePointerConversion);

// Recognises the watch by its traits: no event group and TPL_CALLBACK. Closed events are returned
// too, so tests can check the closed flag and the run count after the watch has ended.
std::vector<sim::EventInfo> WaitEvents(const sim::Simulator &s) {
  std::vector<sim::EventInfo> found;
  for (const sim::EventInfo &e : s.Events()) {
    if (!e.hasGroup && e.tpl == TPL_CALLBACK) found.push_back(e);
  }
  return found;
}

class Conversion : public PhaseTest {
 protected:
  void Start() { EXPECT_EQ(PointerConversionStartup(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS); }
  void Stop() { EXPECT_EQ(PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS); }
  // Must come before Start, which reads the code type once and keeps the answer in IsRuntimeImage.
  void RuntimeImage() { sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode; }
};

// --- Start-up with the protocol already there ------------------------------------------

struct StartCase {
  const char *name;
  EFI_MEMORY_TYPE codeType;
  // Makes the first HandleProtocol call fail, so the code type cannot be read.
  bool loadedImageFails;
  bool runtime;  // IsRuntimeImage afterwards
};

class StartWithProtocol : public Conversion, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartWithProtocol, OnlyARuntimeImageRegistersTheProtocolPointer) {
  const StartCase &c = GetParam();
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  sim.LoadedImage().ImageCodeType = c.codeType;
  // Armed before Start so that the failure hits the loaded-image lookup, which is counted below:
  // exactly one call, with no retry after an error.
  if (c.loadedImageFails) sim.FailService("HandleProtocol", sim::FaultPlan::Once(1, EFI_UNSUPPORTED));
  Start();
  EXPECT_EQ(sim.CountCalls("HandleProtocol",
                           sim.HandleLabel(sim.ImageHandle()) + " " + sim::GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID)),
            1u);
  EXPECT_EQ(IsRuntimeImage, c.runtime ? TRUE : FALSE);
  // The pointer is kept for every image type. The EFI_ABORTED answers further down therefore come
  // from IsRuntimeImage being FALSE, not from a missing protocol.
  EXPECT_EQ(ThePointerConversion, conversion.Protocol());
  EXPECT_TRUE(WaitEvents(sim).empty());
  if (c.runtime) {
    ASSERT_EQ(conversion.registered, std::vector<VOID **>{ProtocolPointer});
    // What is registered is the driver's own variable: converting moves it.
    conversion.ConvertAll(0x1000);
    EXPECT_EQ(reinterpret_cast<UINT8 *>(ThePointerConversion),
              reinterpret_cast<UINT8 *>(conversion.Protocol()) + 0x1000);
    // Undoes the shift of 0x1000. Stop calls UnregisterPointer through this variable and would
    // otherwise read the function table from the wrong address.
    ThePointerConversion = conversion.Protocol();
  } else {
    EXPECT_TRUE(conversion.calls.empty());
    EXPECT_EQ(RegisterConvertedPointer(ProtocolPointer), EFI_ABORTED);
    EXPECT_EQ(UnregisterConvertedPointer(ProtocolPointer), EFI_ABORTED);
    // Checked again after the two requests: an aborted request must not reach the protocol at all.
    EXPECT_TRUE(conversion.calls.empty());
  }

  // Shut-down withdraws what a runtime image registered, and only that.
  sim.ClearCalls();
  Stop();
  EXPECT_TRUE(conversion.registered.empty());
  EXPECT_EQ(sim.CountCalls("PointerConversion.UnregisterPointer"), c.runtime ? 1u : 0u);
  // With the protocol found at start-up no watch was created, so shut-down has no event to close.
  EXPECT_EQ(sim.CountCalls("CloseEvent"), 0u);
}

// The last case has the runtime code type but still expects FALSE, because the failed lookup hides
// it. The third shows that a runtime memory type other than code does not qualify.
INSTANTIATE_TEST_SUITE_P(Phase, StartWithProtocol,
                         ::testing::Values(StartCase{"RuntimeImage", EfiRuntimeServicesCode, false, true},
                                           StartCase{"BootServicesImage", EfiBootServicesCode, false, false},
                                           StartCase{"RuntimeDataIsNotCode", EfiRuntimeServicesData, false, false},
                                           StartCase{"LoadedImageUnavailable", EfiRuntimeServicesCode, true, false}),
                         [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

// --- Registration requests -----------------------------------------------------------------

TEST_F(Conversion, RequestsPassTheAddressAndTheStatusThrough) {
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  RuntimeImage();
  Start();
  VOID *flashRecord = nullptr;
  EXPECT_EQ(RegisterConvertedPointer(&flashRecord), EFI_SUCCESS);
  EXPECT_TRUE(conversion.IsRegistered(&flashRecord));
  // The protocol's own answer comes back unchanged.
  EXPECT_EQ(RegisterConvertedPointer(&flashRecord), EFI_ALREADY_STARTED);
  // The injected error leaves the registration in place, which is why the next withdrawal succeeds
  // and the one after that finds nothing.
  sim.FailService("PointerConversion.UnregisterPointer", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  EXPECT_EQ(UnregisterConvertedPointer(&flashRecord), EFI_DEVICE_ERROR);
  EXPECT_EQ(UnregisterConvertedPointer(&flashRecord), EFI_SUCCESS);
  EXPECT_EQ(UnregisterConvertedPointer(&flashRecord), EFI_NOT_FOUND);
  // One registration by start-up, two by the test and three withdrawals make 6. Index 1 is the
  // first flashRecord registration and index 3 the withdrawal that failed, so failed calls are
  // recorded as well.
  ASSERT_EQ(conversion.calls.size(), 6u);  // the protocol pointer's own registration first
  EXPECT_EQ(conversion.calls[1].address, &flashRecord);
  EXPECT_TRUE(conversion.calls[1].registration);
  EXPECT_FALSE(conversion.calls[3].registration);
  Stop();
}

// A runtime image is used so that the missing protocol is the sole reason for EFI_ABORTED. The
// watch is still pending here, and Stop closes it.
TEST_F(Conversion, WithoutTheProtocolEveryRequestIsAborted) {
  RuntimeImage();
  Start();
  VOID *flashRecord = nullptr;
  EXPECT_EQ(RegisterConvertedPointer(&flashRecord), EFI_ABORTED);
  EXPECT_EQ(UnregisterConvertedPointer(&flashRecord), EFI_ABORTED);
  Stop();
}

// --- In SMM -------------------------------------------------------------------------------

TEST_F(Conversion, InSmmNothingIsLookedAtOrRegistered) {
  Platform(Where::InSmm);
  // The protocol is installed and the image is a runtime one, so being in SMM is the one condition
  // left that can hold registration back.
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  RuntimeImage();
  Start();
  // Both calls belong to the SMM question. There is no HandleProtocol and no second
  // LocateProtocol, so start-up returned before examining the image or searching for the
  // conversion protocol.
  EXPECT_EQ(sim.CallNames(), (std::vector<std::string>{"LocateProtocol", "SmmBase2.InSmm"})) << sim.CallLogText();
  EXPECT_EQ(IsRuntimeImage, FALSE);
  EXPECT_EQ(ThePointerConversion, nullptr);
  VOID *flashRecord = nullptr;
  EXPECT_EQ(RegisterConvertedPointer(&flashRecord), EFI_ABORTED);
  sim.ClearCalls();
  Stop();
  // Neither the wait event nor the protocol pointer was set, so shut-down takes neither branch and
  // makes no calls.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_TRUE(conversion.calls.empty());
}

TEST_F(Conversion, OutsideSmmWithSmmPresentRegistersAsUsual) {
  Platform(Where::OutsideSmm);
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  RuntimeImage();
  Start();
  EXPECT_EQ(conversion.registered, std::vector<VOID **>{ProtocolPointer});
  Stop();
}

// --- The protocol arriving late -------------------------------------------------------------

struct LateCase {
  const char *name;
  bool runtime;
};

class LateProtocol : public Conversion, public ::testing::WithParamInterface<LateCase> {};

// Runs for both image types, since waiting does not depend on the type: a boot-services image also
// picks up the late protocol and closes its watch, but registers nothing.
TEST_P(LateProtocol, TheWaitRegistersOnArrivalAndShutdownWithdrawsInsteadOfClosingAgain) {
  if (GetParam().runtime) RuntimeImage();
  Start();
  // The watch ran once at once (signalled by its creation) and found nothing.
  std::vector<sim::EventInfo> waits = WaitEvents(sim);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(waits[0].notifyRuns, 1u);
  EXPECT_FALSE(waits[0].closed);
  EXPECT_EQ(sim.CountCalls("RegisterProtocolNotify", ConversionText), 1u);
  // One lookup by start-up itself and one by the callback's first run.
  EXPECT_EQ(sim.CountCalls("LocateProtocol", ConversionText), 2u);
  EXPECT_EQ(ThePointerConversion, nullptr);

  // Another module installs the protocol later.
  sim::PointerConversionModel &conversion = sim::NewPointerConversion(sim);
  // Cleared before the installation, which triggers the callback, so that the CloseEvent counted
  // below belongs to the arrival.
  sim.ClearCalls();
  conversion.handle = sim.InstallProtocol(nullptr, PointerConversionProtocolGuid, conversion.Protocol());
  EXPECT_EQ(ThePointerConversion, conversion.Protocol());
  EXPECT_TRUE(WaitEvents(sim).at(0).closed);
  // The first run was at creation and found nothing; the second is this arrival.
  EXPECT_EQ(WaitEvents(sim).at(0).notifyRuns, 2u);
  EXPECT_EQ(sim.CountCalls("CloseEvent"), 1u);
  EXPECT_EQ(conversion.registered, GetParam().runtime ? std::vector<VOID **>{ProtocolPointer} : std::vector<VOID **>{});

  // A second instance arriving finds no watch left.
  sim::PointerConversionModel &second = sim::NewPointerConversion(sim);
  sim.InstallProtocol(nullptr, PointerConversionProtocolGuid, second.Protocol());
  // The first instance stays in use. Shut-down must withdraw from the one that holds the
  // registration, hence the check at the end that the second was never called.
  EXPECT_EQ(ThePointerConversion, conversion.Protocol());

  sim.ClearCalls();
  Stop();
  // The callback closed the event and cleared the variable, so shut-down must not close it a
  // second time.
  EXPECT_EQ(sim.CountCalls("CloseEvent"), 0u) << sim.CallLogText();
  EXPECT_EQ(sim.CountCalls("PointerConversion.UnregisterPointer"), GetParam().runtime ? 1u : 0u);
  EXPECT_TRUE(conversion.registered.empty());
  EXPECT_TRUE(second.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Phase, LateProtocol,
                         ::testing::Values(LateCase{"RuntimeImage", true}, LateCase{"BootServicesImage", false}),
                         [](const ::testing::TestParamInfo<LateCase> &info) { return std::string(info.param.name); });

// The first lookup misses and the signal that comes with the watch's creation
// finds the protocol: the watch ends inside start-up, before its event is
// handed back. Shut-down must neither close that event again nor leave the
// registration in place.
class EndedAtOnce : public Conversion, public ::testing::WithParamInterface<LateCase> {};

TEST_P(EndedAtOnce, ShutdownWithdrawsAndClosesNothing) {
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  if (GetParam().runtime) RuntimeImage();
  // LocateProtocol 1 asks for the SMM base, 2 for the conversion protocol.
  sim.FailService("LocateProtocol", sim::FaultPlan::Once(2, EFI_NOT_FOUND));
  Start();
  EXPECT_EQ(sim.CountCalls("LocateProtocol", ConversionText), 2u) << sim.CallLogText();
  std::vector<sim::EventInfo> waits = WaitEvents(sim);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].notifyRuns, 1u);
  EXPECT_TRUE(waits[0].closed);
  EXPECT_EQ(ThePointerConversion, conversion.Protocol());
  EXPECT_EQ(conversion.registered, GetParam().runtime ? std::vector<VOID **>{ProtocolPointer} : std::vector<VOID **>{});

  sim.ClearCalls();
  Stop();
  EXPECT_EQ(sim.CountCalls("CloseEvent"), 0u) << sim.CallLogText();
  EXPECT_EQ(sim.CountCalls("PointerConversion.UnregisterPointer"), GetParam().runtime ? 1u : 0u);
  EXPECT_TRUE(conversion.registered.empty());
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

INSTANTIATE_TEST_SUITE_P(Phase, EndedAtOnce,
                         ::testing::Values(LateCase{"RuntimeImage", true}, LateCase{"BootServicesImage", false}),
                         [](const ::testing::TestParamInfo<LateCase> &info) { return std::string(info.param.name); });

// The same through the image entry: firmware too old for the ReadyToBoot
// event fails the load, and the shut-down chain runs. The unloaded image
// leaves no registration behind and closes no event twice (the simulator
// notes both as misuse).
TEST_F(Conversion, AFailedLoadAfterTheWatchEndedAtOnceLeavesNothing) {
  // Which LocateProtocol call is the conversion protocol's first lookup.
  uint64_t nth = 0;
  {
    sim::Simulator probe;
    probe.SetRevision(0x0001FFFF);
    probe.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
    sim::InstallPointerConversion(probe);
    EXPECT_EQ(sim::LoadDriverImage(probe), EFI_UNSUPPORTED);
    for (const sim::Call &call : probe.Calls()) {
      if (call.service != "LocateProtocol") continue;
      nth++;
      if (call.args.find(ConversionText) != std::string::npos) break;
    }
  }
  ASSERT_GT(nth, 0u);
  sim.SetRevision(0x0001FFFF);
  RuntimeImage();
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  sim.FailService("LocateProtocol", sim::FaultPlan::Once(nth, EFI_NOT_FOUND));
  EXPECT_EQ(sim::LoadDriverImage(sim), EFI_UNSUPPORTED);
  std::vector<sim::EventInfo> waits = WaitEvents(sim);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_TRUE(waits[0].closed);
  EXPECT_EQ(sim.CountCalls("CloseEvent", "event#" + std::to_string(waits[0].id)), 1u) << sim.CallLogText();
  EXPECT_FALSE(conversion.IsRegistered(ProtocolPointer));
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

TEST_F(Conversion, ANeverArrivingProtocolLeavesTheWaitForShutdownToClose) {
  RuntimeImage();
  Start();
  ASSERT_EQ(WaitEvents(sim).size(), 1u);
  // Other protocols arriving do not wake the watch.
  int other = 0;
  // The protocol's content does not matter here, just its GUID, so the address of a plain int
  // serves as the interface.
  sim.InstallProtocol(nullptr, EFI_SMM_BASE2_PROTOCOL_GUID, &other);
  EXPECT_EQ(WaitEvents(sim).at(0).notifyRuns, 1u);
  sim.ClearCalls();
  Stop();
  // CloseEvent is the whole list: even for a runtime image nothing is withdrawn, because nothing
  // was registered while waiting.
  EXPECT_EQ(sim.CallNames(), std::vector<std::string>{"CloseEvent"});
  EXPECT_TRUE(WaitEvents(sim).at(0).closed);
  // Closed, the watch no longer reacts; a second shut-down has nothing to do.
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  EXPECT_EQ(ThePointerConversion, nullptr);
  sim.ClearCalls();
  // The first shut-down cleared the wait event and the protocol was never found, so both
  // conditions in shut-down are false.
  Stop();
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_TRUE(conversion.calls.empty());
}

TEST_F(Conversion, AWatchThatCannotBeCreatedRegistersNothing) {
  RuntimeImage();
  // The fault hits the creation of the watch. Start still expects EFI_SUCCESS, so a failed watch
  // does not stop start-up.
  sim.FailService("CreateEvent", sim::FaultPlan::Once(1));
  Start();
  EXPECT_TRUE(sim.Events().empty());
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  // With no watch, a protocol installed after start-up goes unnoticed, because start-up looked
  // just once.
  EXPECT_EQ(ThePointerConversion, nullptr);
  sim.ClearCalls();
  Stop();
  // No calls also shows that the wait event stayed null after the failed creation; otherwise
  // CloseEvent would appear here.
  EXPECT_TRUE(sim.Calls().empty()) << sim.CallLogText();
  EXPECT_TRUE(conversion.calls.empty());
}

}  // namespace
