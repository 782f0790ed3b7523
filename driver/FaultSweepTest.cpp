// The whole driver under failing firmware calls. On a simulated platform the
// image is loaded through its entry, so the real start-up chain runs, then
// the platform goes on as firmware does (another module writes the boot
// script, the boot-library peer arrives, the lock-time signals), ReadyToBoot
// is signalled twice and boot services end. For each kind of fault the Nth
// call of that kind fails, for every N until a run no longer reaches N.
//
// Platforms:
// - full: SMM present but the image outside it, a runtime image with pointer
//   conversion, the DXE services' memory space map, the SPI controller at
//   0:31.5, a flash part catalogue (a parallel part, a JEDEC SPI part, the
//   generic SFDP entry) behind the SPI flash access protocol and a parallel
//   part on the memory bus, the flash map with the version region, the
//   runtime flash region and board records, BoardIdProtocol, the hash and
//   SMM communication protocols, the debug-code HOB with a text console,
//   graphics output and the console control protocol, the Trace Hub, port
//   0x80 and CMOS;
// - in SMM: the same image loaded into SMM (its protocols from the SMM
//   database, a boot script record another module published, no SPI
//   controller);
// - minimal: what the dependency expression asks for (configuration
//   database, variables, HII) and what the alert needs; no console device,
//   no Trace Hub, no flash map or catalogue.
//
// Every run must hold:
// - no crash (the sanitizers), no hang (a bound on firmware calls and on the
//   simulated clock), no firmware misuse, the TPL back at TPL_APPLICATION,
//   interrupts enabled;
// - no leak: every buffer still held is published as a configuration table,
//   protocol interface or configuration database address that the run
//   without faults publishes too, or is one of the few kept on purpose (the
//   trace handle, a list head or boot script record the firmware refused);
//   SMRAM likewise;
// - a load that fails leaves no event open; after ReadyToBoot the driver's
//   ReadyToBoot event is closed;
// - at most one PET message, with the fixed arguments and one of the two
//   templates, a "changed" one carrying device kinds;
// - "PetAlertCfg" untouched, or written once, whole (67 bytes, attributes 3)
//   and valid (device kinds, identity terminated), holding the kinds the
//   message carried; a record of other attributes is deleted just before;
// - the flash and diagnostics outputs whole: LastFlashDeviceToken unchanged
//   or a token of the catalogue, BiosRegionAddressToken unchanged or the
//   controller's address, "K27DebugCode" absent or one byte 0x11 with
//   attributes 6, CMOS 0x73 untouched or 0x41 (each write an index and data
//   pair with interrupts off), port 0x80 only the 16-bit 0x41, the Trace Hub
//   only whole POST-code messages, the console only the debug code's texts,
//   display modes unchanged or the debug code's, pointer registrations only
//   those of the run without faults, SmmVault entries of the boot script's
//   GUIDs with their sizes.
//
// A new kind of fault is one line in FaultKinds: the simulator key its model
// consults (Simulator::Fault) and the statuses to fail with. Every key the
// run without faults consults must be in the table (or be a member of an
// umbrella key there), so a service a new step calls cannot go unswept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bootalert/Alert.h"
#include "diag/DebugCode.h"
#include "diag/SysT.h"
#include "diag/TextConsoleControl.h"
#include "driver/Policy.h"
#include "flash/BootScript.h"
#include "flash/BootScriptVault.h"
#include "flash/FlashDevice.h"
#include "flash/RuntimeFlashContext.h"
#include "flash/SpiFlashAccess.h"
#include "flash/SpiRegionMap.h"
#include "hw/host/PciExpressWindow.h"
#include "platform/Settings.h"
#include "services/BootLib.h"
#include "services/ConfigDb.h"
#include "services/FirmwareVersion.h"
#include "services/PhaseTestSupport.h"
#include "services/SharedList.h"
#include "sim/BootLib.h"
#include "sim/ConfigDatabase.h"
#include "sim/Console.h"
#include "sim/DiagnosticDevices.h"
#include "sim/DxeServices.h"
#include "sim/FlashCatalog.h"
#include "sim/FlashMap.h"
#include "sim/Hash.h"
#include "sim/Hii.h"
#include "sim/HobBuilder.h"
#include "sim/LoadOptionBuilder.h"
#include "sim/ParallelFlash.h"
#include "sim/Platform.h"
#include "sim/PointerConversion.h"
#include "sim/Smm.h"
#include "sim/SmmLock.h"
#include "sim/SmmVault.h"
#include "sim/SpiController.h"
#include "sim/SpiFlash.h"
#include "sim/Testing.h"
#include "sim/VersionRegion.h"
#include "uefi/Guids.h"

namespace {

using phase_test::Where;
using sim::Bytes;

struct FaultKind {
  const char *name;
  std::string service;  // the key of sim::Simulator::FailService and FaultPoints
  std::vector<EFI_STATUS> statuses;
};

const std::vector<FaultKind> &FaultKinds() {
  static const std::vector<FaultKind> kinds = {
      // Pool, pages, the handle buffer of LocateHandleBuffer and the SMRAM pool.
      {"allocation", sim::AllocationFault, {EFI_OUT_OF_RESOURCES}},
      {"GetVariable", "GetVariable", {EFI_DEVICE_ERROR, EFI_NOT_FOUND}},
      {"SetVariable", "SetVariable", {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED}},
      {"LocateProtocol", "LocateProtocol", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"HandleProtocol", "HandleProtocol", {EFI_UNSUPPORTED}},
      {"LocateHandleBuffer", "LocateHandleBuffer", {EFI_NOT_FOUND}},
      {"LocateDevicePath", "LocateDevicePath", {EFI_NOT_FOUND}},
      {"InstallProtocolInterface", "InstallProtocolInterface", {EFI_OUT_OF_RESOURCES}},
      {"InstallConfigurationTable", "InstallConfigurationTable", {EFI_OUT_OF_RESOURCES}},
      // Protocol-arrival watches (boot script, pointer conversion, boot-library peer).
      {"CreateEvent", "CreateEvent", {EFI_OUT_OF_RESOURCES}},
      {"RegisterProtocolNotify", "RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
      {"CreateEventEx", "CreateEventEx", {EFI_OUT_OF_RESOURCES}},
      // Each call of any member (Get32, Get64, GetPtr, GetSize, Set32, Set64,
      // GetNextToken) in turn: one plan over every member.
      {"configuration database", sim::PcdFault, {EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
      {"HII NewPackageList", "HiiDatabase.NewPackageList", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      // The version strings: the languages of BootLibStrings, strings 21 to 23.
      {"HII GetLanguages", "HiiString.GetLanguages", {EFI_OUT_OF_RESOURCES}},
      {"HII SetString", "HiiString.SetString", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"Hash GetHashSize", "Hash.GetHashSize", {EFI_DEVICE_ERROR}},
      {"Hash", "Hash.Hash", {EFI_DEVICE_ERROR}},
      {"BoardId", "BoardId.GetBoardId", {EFI_DEVICE_ERROR}},
      {"DXE GetMemorySpaceDescriptor", "GetMemorySpaceDescriptor", {EFI_NOT_FOUND}},
      {"DXE SetMemorySpaceAttributes", "SetMemorySpaceAttributes", {EFI_UNSUPPORTED, EFI_ACCESS_DENIED}},
      {"PointerConversion RegisterPointer", "PointerConversion.RegisterPointer", {EFI_OUT_OF_RESOURCES}},
      {"SMM InSmm", "SmmBase2.InSmm", {EFI_DEVICE_ERROR}},
      {"SMM GetSmstLocation", "SmmBase2.GetSmstLocation", {EFI_UNSUPPORTED}},
      {"SMM LocateProtocol", "SmmLocateProtocol", {EFI_NOT_FOUND}},
      {"SMM RegisterProtocolNotify", "SmmRegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
      {"SMM InstallProtocolInterface", "SmmInstallProtocolInterface", {EFI_OUT_OF_RESOURCES}},
      {"SMM AllocatePool", "SmmAllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"SMM communication", "SmmCommunication.Communicate", {EFI_DEVICE_ERROR}},
      {"SmmVault store", "SmmVault.Store", {EFI_OUT_OF_RESOURCES}},
      {"SmmVault restore", "SmmVault.Restore", {EFI_NOT_FOUND}},
      {"SmmVault attributes", "SmmVault.SetAttributes", {EFI_ACCESS_DENIED}},
      {"SPI ReadSfdp", "SpiFlashAccess.ReadSfdp", {EFI_DEVICE_ERROR}},
      {"SPI ReadJedecId", "SpiFlashAccess.ReadJedecId", {EFI_DEVICE_ERROR}},
      {"ConOut QueryMode", "ConOut.QueryMode", {EFI_DEVICE_ERROR}},
      {"ConOut SetMode", "ConOut.SetMode", {EFI_DEVICE_ERROR}},
      {"ConOut SetCursorPosition", "ConOut.SetCursorPosition", {EFI_DEVICE_ERROR}},
      {"ConOut EnableCursor", "ConOut.EnableCursor", {EFI_UNSUPPORTED}},
      {"ConOut OutputString", "ConOut.OutputString", {EFI_DEVICE_ERROR}},
      {"GOP QueryMode", "Gop.QueryMode", {EFI_DEVICE_ERROR}},
      {"GOP SetMode", "Gop.SetMode", {EFI_DEVICE_ERROR}},
      {"SwitchTextConsole", "TextConsoleControl.SwitchTextConsole", {EFI_DEVICE_ERROR}},
  };
  return kinds;
}

// Keys that a broader key in the table covers: a plan under the broader key
// fails each of their calls in turn.
bool CoveredByUmbrella(const std::string &key) { return key.rfind("Pcd.", 0) == 0; }

// Generous bounds that no run of the driver comes near: what passes them
// does not stop.
constexpr size_t CallLimit = 200000;
constexpr uint64_t ClockLimitMicroseconds = 600ULL * 1000 * 1000;

// --- The platforms -------------------------------------------------------------------

// What a platform's configuration database lacks of the driver's tokens, and
// token values it holds that name no memory. With any gap the database
// answers garbage for what it lacks and notes each question about it as
// misuse, as firmware that may never return.
struct DatabaseGaps {
  std::vector<const EFI_GUID *> unknownSpaces;
  std::vector<std::pair<const EFI_GUID *, UINTN>> unheldTokens;
  struct Value {
    const EFI_GUID *space;
    UINTN token;
    UINT64 value;
  };
  std::vector<Value> values;  // 64-bit tokens it holds (addresses of no memory, tokens of its own)
};

struct Platform {
  const char *name;
  Where where;
  bool rich;           // every optional service, device and part
  bool spiController;  // the SPI controller at 0:31.5
  UINT32 rememberedFlashToken = 0;
  const DatabaseGaps *gaps = nullptr;
};

const Platform FullPlatform = {"full", Where::OutsideSmm, true, true};
const Platform SmmPlatform = {"in SMM", Where::InSmm, true, false, 0x100};
const Platform MinimalPlatform = {"minimal", Where::NoSmm, false, false};

// The catalogue: a parallel part (another part answers on the bus), a JEDEC
// SPI part that is not the one fitted, and the generic entry whose SFDP data
// identifies it.
constexpr UINTN ParallelToken = 0x100;
constexpr UINTN SpiPartToken = 0x200;
const std::set<uint64_t> CatalogueTokens = {ParallelToken, SpiPartToken, SfdpDeviceToken};
constexpr uint64_t ParallelBase = 0x80000000;
constexpr uint64_t ParallelCommand1 = ParallelBase + 0x5555;
constexpr uint64_t ParallelCommand2 = ParallelBase + 0x2AAA;

constexpr uint32_t SpiBar = 0xFED1F000;
constexpr UINT32 BiosTokenSentinel = 0x5A5A5A5A;
constexpr uint8_t CmosSentinel = 0xA5;
constexpr uint16_t BoardNumber = 0x0042;

// A board record whose UINT16 at byte 48 is the offset of its data.
Bytes BoardRecordBytes(uint16_t dataOffset, uint8_t fill) {
  Bytes bytes(0x80, fill);
  bytes[48] = static_cast<uint8_t>(dataOffset);
  bytes[49] = static_cast<uint8_t>(dataOffset >> 8);
  return bytes;
}

// The interface of the SMM runtime flash protocol: nothing is called.
struct RuntimeFlashSmmInterface {
  UINT64 tag = 0x4853414C46544E52ULL;
};

// What a platform holds for one run: the hardware models (mapped once the
// simulator exists, unmapped with it) and the models the checks read.
struct Machine {
  std::unique_ptr<simhw::PciExpressWindow> pci;
  std::unique_ptr<sim::SpiControllerModel> spi;
  std::unique_ptr<sim::ParallelFlashModel> parallel;
  std::unique_ptr<sim::TraceHubModel> traceHub;
  std::unique_ptr<sim::PostCodePortModel> port;
  std::unique_ptr<sim::CmosModel> cmos;
  sim::ConfigDatabase *db = nullptr;
  sim::SmmModel *smm = nullptr;
  sim::SmmCommunicationModel *comm = nullptr;
  sim::PointerConversionModel *conversion = nullptr;
  sim::GraphicsOutputModel *gop = nullptr;
  sim::BootLibPeerModel *peer = nullptr;
  RuntimeFlashSmmInterface runtimeFlashSmm;
  BootScriptState *platformRecord = nullptr;  // the SMM platform's record, another module's
};

// A script of `pages` pages that another module has written `length` bytes of.
BootScriptState *ScriptWriter(sim::Simulator &sim, BootScriptState *record, UINT32 length) {
  auto *script = static_cast<uint8_t *>(sim.TestAllocatePool(4096, EfiReservedMemoryType));
  std::memset(script, 0x5C, 4096);
  record->ScriptBase = reinterpret_cast<uint64_t>(script);
  record->ScriptLength = length;
  record->ScriptPages = 1;
  return record;
}

// Every platform service the driver uses, as firmware would have them at
// the driver's load.
void BuildPlatform(sim::Simulator &sim, const Platform &p, Machine &m) {
  sim::HobListBuilder hobs;
  hobs.Hob(3, {0, 0, 0, 0, 0, 0, 0, 0});  // a resource-descriptor-like neighbour
  hobs.Guid(PolicyHobGuid, {1});
  if (p.rich) hobs.DebugCodeHob();
  sim::PublishHobList(sim, hobs.End());
  sim::InstallHii(sim);

  m.pci = std::make_unique<simhw::PciExpressWindow>();
  m.pci->MapAt(PciExpressBaseAddress);
  m.port = std::make_unique<sim::PostCodePortModel>();
  m.cmos = std::make_unique<sim::CmosModel>();
  m.cmos->bytes[0x73] = CmosSentinel;
  m.traceHub = std::make_unique<sim::TraceHubModel>(p.rich);

  m.db = &sim::AddConfigDatabase(sim);
  m.db->Put32(BiosRegionTokenSpace, BiosRegionAddressToken, BiosTokenSentinel);
  m.db->Put64(BootScriptTokenSpace, BootScriptStateToken, 0).Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0);
  if (!p.rich) {
    // The console the system table names is not connected to a device.
    sim::RemoveConOutDevice(sim);
  } else {
    m.smm = phase_test::SetUpSmm(sim, p.where);
    sim::PublishDxeServices(sim).AddMemorySpace(FlashWindowBase, FlashWindowSize, EfiGcdMemoryTypeMemoryMappedIo,
                                                EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC);
    if (p.where != Where::InSmm) {
      sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
      m.conversion = &sim::InstallPointerConversion(sim);
    }
    m.comm = &sim::InstallSmmCommunication(sim);

    // The flash: the version region, the runtime flash region, the board's
    // record and the generic one.
    sim::FlashMapBuilder flash;
    flash.Region(FirmwareVersionRegionType, 0, sim::VersionRegion({}))
        .Region(RuntimeFlashRegionType, 0x1000, Bytes(0x2000, 0x22))
        .Record(BoardNumber, RuntimeFlashBoardRecord, 0, 0x4000, BoardRecordBytes(0x40, 0x44))
        .Record(0, RuntimeFlashBoardRecord, 0, 0x5000, BoardRecordBytes(0x20, 0x55));
    sim::PublishFlashMap(sim, flash);
    if (p.where == Where::InSmm) {
      sim::HashModel &hash = sim::NewHashProtocol(sim);
      hash.handle = m.smm->InstallProtocol(nullptr, EFI_HASH_PROTOCOL_GUID, hash.Protocol());
      sim::BoardIdModel &board = sim::NewBoardId(sim, BoardNumber);
      board.handle = m.smm->InstallProtocol(nullptr, BoardIdProtocolGuid, board.Protocol());
    } else {
      sim::InstallHashProtocol(sim);
      sim::InstallBoardId(sim, BoardNumber);
    }

    // The flash parts.
    sim::PutLastFlashDeviceToken(*m.db, p.rememberedFlashToken);
    m.parallel =
        std::make_unique<sim::ParallelFlashModel>(sim::ParallelFlashModel::Kind::JedecThreeAddress, ParallelBase,
                                                  0x10000, 0x22DA, ParallelBase, ParallelCommand1, ParallelCommand2);
    sim::PutFlashDevice(*m.db, ParallelToken,
                        {sim::FlashConfigBytes(0, 0x00BF, 0, 0x100, 16),
                         sim::ParallelBlockBytes(ParallelBase, ParallelCommand1, ParallelCommand2),
                         sim::TextBytes("Vendor"), sim::TextBytes("Parallel part")});
    sim::SpiBlock block;
    sim::PutFlashDevice(*m.db, SpiPartToken,
                        {sim::FlashConfigBytes(3, 0x001720C2, 0, 16, 4096), sim::SpiBlockBytes(block),
                         sim::TextBytes("Other vendor"), sim::TextBytes("Absent part")});
    sim::PutFlashDevice(*m.db, SfdpDeviceToken,
                        {sim::FlashConfigBytes(3, SfdpDeviceId), sim::SpiBlockBytes(block), sim::TextBytes("Generic"),
                         sim::TextBytes("SFDP")});
    sim::SpiFlashAccessModel &spiFlash =
        p.where == Where::InSmm ? sim::InstallSmmSpiFlashAccess(sim, *m.smm) : sim::InstallSpiFlashAccess(sim);
    spiFlash.jedecId = {0xEF, 0x40, 0x18};
    sim::SfdpLayout layout;
    layout.table = sim::BasicFlashTable(0xE5, 0x20, 0x07FFFFFF);
    spiFlash.sfdp = sim::BuildSfdp(layout);
    if (p.spiController) {
      m.spi = std::make_unique<sim::SpiControllerModel>(*m.pci, SpiBar);
      m.spi->ScriptDescriptor(0, 1, {0x0100});      // two components
      m.spi->ScriptDescriptor(1, 0, {0x44, 0x44});  // of 8 MiB each
      m.spi->ScriptDescriptor(2, 8, {0x0000, 0x00000000});
      m.spi->regions[0] = 0x00000000;
      m.spi->regions[1] = 0x0FFF0300;  // BIOS at 0x300000
      m.spi->regions[2] = 0x02FF0001;
      m.spi->regions[3] = 0x00001FFF;  // not in use
      m.spi->permissions = 0x0F0F0F0F;
    }

    // The debug code's screens.
    sim.Console().SetModes({{80, 25}, {128, 40}, {100, 31}}, 0);
    m.gop = &sim::InstallGraphicsOutput(sim, {{800, 600}, {1024, 768}}, 0);
    sim::InstallTextConsoleControl(sim);
    m.peer = &sim::NewBootLibPeer(sim);

    if (p.where == Where::InSmm) {
      // An SMM image uses the record that the boot-services modules published.
      auto *record = static_cast<BootScriptState *>(sim.TestAllocatePool(sizeof(BootScriptState)));
      std::memset(record, 0, sizeof(*record));
      m.platformRecord = ScriptWriter(sim, record, 100);
      m.db->Put64(BootScriptTokenSpace, BootScriptStateToken, reinterpret_cast<uint64_t>(record));
    }
  }
  if (p.gaps != nullptr) {
    m.db->AnswerLikeFirmware();
    for (const EFI_GUID *space : p.gaps->unknownSpaces) m.db->Forget(*space);
    for (const auto &[space, token] : p.gaps->unheldTokens) m.db->Drop(*space, token);
    for (const DatabaseGaps::Value &v : p.gaps->values) m.db->Put64(*v.space, v.token, v.value);
  }

  sim::AddSataDisk(sim, {});
  sim::AddUsbStick(sim, {});
  // The boot disk's partition has a GUID of its own, so the short-form
  // option names it and not the SATA disk's.
  sim::NvmeDiskLayout nvme;
  nvme.pciDevice = 0x06;
  nvme.partitions[0].guid = {0x5D1E3F4A, 0x0B2C, 0x4D6E, {0x8F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};
  sim::AddNvmeDisk(sim, nvme);
  sim::SetBootOption(sim, 1,
                     sim::LoadOption(u"NVMe", sim::Path({sim::HardDriveNode(nvme.partitions[0])}), {0x4F, 0x44}));
  sim::SetBootCurrent(sim, 1);
}

// What the platform does between the load and the boot: another module
// writes the boot script into the record the driver created, the boot
// library's peer arrives, the lock-time signals come.
void RunUpToBoot(sim::Simulator &sim, const Platform &p, Machine &m) {
  if (!p.rich) {
    sim::InstallDxeSmmReadyToLock(sim);
    return;
  }
  const uint64_t record = m.db->Value(BootScriptTokenSpace, BootScriptStateToken);
  if (record != 0 && p.where != Where::InSmm) {
    auto *state = reinterpret_cast<BootScriptState *>(record);
    if (state->ScriptBase == 0) ScriptWriter(sim, state, 100);
  }
  m.peer->Install(sim);
  if (m.smm != nullptr && p.where == Where::InSmm) {
    m.smm->InstallProtocol(nullptr, RuntimeFlashSmmProtocolGuid, &m.runtimeFlashSmm);
  }
  sim::InstallDxeSmmReadyToLock(sim);
  if (p.where == Where::InSmm) sim::InstallSmmReadyToLock(*m.smm);
}

// --- The start states --------------------------------------------------------------

// "PetAlertCfg" before the boot.
struct StartState {
  const char *name;
  std::optional<sim::Variable> record;
};

sim::Variable Stored(UINT32 attributes, const Bytes &data) {
  return sim::Variable{PetAlertCfgName, PetAlertCfgGuid, attributes, data};
}

Bytes RecordBytes(UINT8 latest, UINT8 previous, UINT8 earlier, const std::string &identity) {
  Bytes r(sizeof(PetAlertRecord), 0);
  r[0] = latest, r[1] = previous, r[2] = earlier;
  std::memcpy(&r[3], identity.c_str(), identity.size() + 1);
  return r;
}

const std::string DiskIdentity = "SIM NVME DISK_SIMNVME0001";

const StartState FirstBoot = {"first boot", std::nullopt};
const StartState SameDisk = {"same disk", Stored(PetAlertCfgAttributes, RecordBytes(2, 3, 1, DiskIdentity))};
const StartState AnotherDisk = {"another disk before",
                                Stored(PetAlertCfgAttributes, RecordBytes(2, 1, 3, "OTHER DISK_1"))};
const StartState Planted = {"planted with runtime access", Stored(PetAlertCfgAttributes | EFI_VARIABLE_RUNTIME_ACCESS,
                                                                  RecordBytes(2, 2, 2, DiskIdentity))};

// One platform with one start state, and the fault kinds its run without
// faults does not reach (each kind listed in FaultKinds must be reached
// somewhere, or its sweep proves nothing).
struct SweepCase {
  const Platform *platform;
  const StartState *state;
  std::vector<std::string> unreached;
};

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.platform->name << ", " << c.state->name; }

// Outside SMM nothing is asked of the SMM database, and the boot script is
// saved at DXE SMM ready-to-lock with nothing restored.
const std::vector<std::string> OutsideSmmUnreached = {"SmmLocateProtocol", "SmmRegisterProtocolNotify",
                                                      "SmmInstallProtocolInterface", "SmmAllocatePool",
                                                      "SmmVault.Restore"};
// In SMM no pointer is registered, no exit watch is made, no memory space
// attribute is changed, the shared list and SPI protocol come from SMM; the
// memory space map is still asked whether the flash map and the boot script
// records can be memory.
const std::vector<std::string> InSmmUnreached = {"PointerConversion.RegisterPointer", "SetMemorySpaceAttributes"};
std::vector<std::string> MinimalUnreached(bool same) {
  std::vector<std::string> u = {"SmmBase2.InSmm",
                                "SmmBase2.GetSmstLocation",
                                "SmmLocateProtocol",
                                "SmmRegisterProtocolNotify",
                                "SmmInstallProtocolInterface",
                                "SmmAllocatePool",
                                "SmmCommunication.Communicate",
                                "SmmVault.Store",
                                "SmmVault.Restore",
                                "SmmVault.SetAttributes",
                                "Hash.GetHashSize",
                                "Hash.Hash",
                                "BoardId.GetBoardId",
                                "GetMemorySpaceDescriptor",
                                "SetMemorySpaceAttributes",
                                "PointerConversion.RegisterPointer",
                                "SpiFlashAccess.ReadSfdp",
                                "SpiFlashAccess.ReadJedecId",
                                "ConOut.QueryMode",
                                "ConOut.SetMode",
                                "ConOut.SetCursorPosition",
                                "ConOut.EnableCursor",
                                "ConOut.OutputString",
                                "Gop.QueryMode",
                                "Gop.SetMode",
                                "TextConsoleControl.SwitchTextConsole",
                                "HiiString.GetLanguages",
                                "HiiString.SetString"};
  if (same) u.push_back("SetVariable");
  return u;
}

std::vector<SweepCase> SweepCases() {
  return {
      {&FullPlatform, &FirstBoot, OutsideSmmUnreached},
      {&FullPlatform, &SameDisk, OutsideSmmUnreached},
      {&FullPlatform, &AnotherDisk, OutsideSmmUnreached},
      {&FullPlatform, &Planted, OutsideSmmUnreached},
      {&SmmPlatform, &FirstBoot, InSmmUnreached},
      {&MinimalPlatform, &FirstBoot, MinimalUnreached(false)},
      {&MinimalPlatform, &SameDisk, MinimalUnreached(true)},
  };
}

// --- One boot ----------------------------------------------------------------------

std::string Text(const Bytes &b) { return ::testing::PrintToString(b); }

// Buffers the driver keeps though it published nothing with them, by design:
// - a shared list head whose install was refused (the start-up step returns
//   the failure and keeps the block): an empty list head, both links at itself;
// - the boot script record (the driver's only page of EfiReservedMemoryType)
//   whose address the configuration database did not take: the driver does
//   not examine that write, and the record stays until shut-down;
// - the trace handle, from runtime pool, never freed.
std::string KeptOnPurpose(const void *address, size_t size, bool pages, EFI_MEMORY_TYPE type) {
  if (pages && size == 4096 && type == EfiReservedMemoryType) return "boot script record";
  if (address == TraceDriverHandle && type == EfiRuntimeServicesData) return "trace handle";
  if (size != 2 * sizeof(void *)) return "";
  void *links[2];
  std::memcpy(links, address, sizeof(links));
  if (links[0] == address && links[1] == address) return "unpublished list head";
  return "";
}

struct BootRun {
  std::string label;
  uint64_t reached = 0;          // failure points of the swept kind
  sim::FaultPointCounts points;  // failure points of every key
  EFI_STATUS load = EFI_SUCCESS;
  std::vector<sim::ManagementSend> sends;
  std::optional<sim::Variable> after;
  std::map<std::string, size_t> published;  // what the held buffers are published as
  uint64_t lastFlashToken = 0;
  uint64_t biosToken = 0;
  std::vector<sim::WindowStore> traceStores;
  size_t postCodes = 0;
  std::set<uint64_t> registered;  // pointer registrations left at the end
  std::set<uint64_t> everRegistered;
  std::vector<EFI_GUID> vault;  // the SmmVault's entries
  std::optional<uint8_t> debugCode;
  uint8_t cmos73 = 0;
  std::u16string topRowEnd;
  INT32 textMode = 0;
  UINT32 gopMode = 0;
  size_t switches = 0;
  size_t peerWatches = 0;                // boot-library peer watches still open
  std::vector<std::string> pcdAccesses;  // configuration database calls but GetNextToken
  uint64_t recordToken = 0;              // BootScriptStateToken afterwards
  const void *platformRecord = nullptr;  // another module's record (freed with the simulator)
};

bool IsKind(UINT8 kind) { return kind == 1 || kind == 2 || kind == 3 || kind == 127; }

// The Trace Hub got only whole POST-code messages, each as the run without
// faults sent its first one: one per POST code, or none at all once the
// trace handle could not be had.
void CheckTrace(const BootRun &run, const BootRun &reference) {
  const std::vector<sim::WindowStore> &ref = reference.traceStores;
  if (run.traceStores.empty()) return;
  ASSERT_FALSE(ref.empty()) << "trace output the run without faults does not make";
  const size_t length = ref.size() / reference.postCodes;
  ASSERT_EQ(ref.size() % reference.postCodes, 0u);
  EXPECT_EQ(run.traceStores.size(), length * run.postCodes) << "not one whole message per POST code";
  for (size_t i = 0; i < run.traceStores.size(); i++) {
    EXPECT_TRUE(run.traceStores[i] == ref[i % length]) << "trace store " << i << " differs";
  }
}

// One boot with `kind`'s nth failure point failing (n 0: none). Checks the
// invariants of every run; `reference` is the run without faults.
BootRun Boot(const SweepCase &c, const FaultKind *kind, uint64_t n, EFI_STATUS status, const BootRun *reference) {
  const Platform &p = *c.platform;
  const StartState &state = *c.state;
  BootRun run;
  run.label = std::string(p.name) + ", " + state.name + ", " +
              (kind == nullptr ? std::string("no fault")
                               : std::string(kind->name) + " " + std::to_string(n) + " fails with " +
                                     std::to_string(status & ~EFI_ERROR_BIT));
  SCOPED_TRACE(run.label);

  sim::Simulator sim;
  if (state.record) {
    sim.Variables().Set(state.record->name, state.record->guid, state.record->attributes, state.record->data);
  }
  Machine m;
  BuildPlatform(sim, p, m);
  sim::ManagementChannelModel &channel = sim::InstallManagementChannel(sim);
  sim.callLimit = CallLimit;
  const std::string label = run.label;
  sim.onStall = [&sim, label](UINTN) {
    if (sim.ClockMicroseconds() <= ClockLimitMicroseconds) return;
    std::fprintf(stderr, "%s: the simulated clock passed %llu s, the run does not stop\n", label.c_str(),
                 static_cast<unsigned long long>(ClockLimitMicroseconds / 1000000));
    std::abort();
  };
  // Setting up the platform calls no service, but count from here anyway.
  const uint64_t pointsBefore = kind == nullptr ? 0 : sim.FaultPoints(kind->service);
  if (kind != nullptr) sim.FailService(kind->service, sim::FaultPlan::Once(n, status));

  run.load = sim::LoadDriverImage(sim);
  if (EFI_ERROR(run.load)) {
    // The firmware unloads an image whose entry fails: nothing of it may
    // still be registered to run.
    EXPECT_EQ(sim.OpenEventCount(), 0u) << "events left open by a failed load";
  }
  RunUpToBoot(sim, p, m);
  sim.SignalReadyToBoot();
  sim.SignalReadyToBoot();
  if (m.smm != nullptr && p.where == Where::InSmm) sim::EndSmmBootTime(*m.smm);
  sim.ExitBootServices();
  if (kind != nullptr) run.reached = sim.FaultPoints(kind->service) - pointsBefore;
  run.points = sim.AllFaultPoints();

  EXPECT_EQ(sim.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(simhw::InterruptsEnabled());
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
  for (const sim::EventInfo &e : sim.Events()) {
    if (e.hasGroup && sim::SameGuid(e.group, EFI_EVENT_GROUP_READY_TO_BOOT)) {
      EXPECT_TRUE(e.closed) << "the ReadyToBoot event stays open";
      EXPECT_LE(e.notifyRuns, 1u);
    }
  }

  // What is still held must be published, and published by the run
  // without faults as well, or be one of the few buffers kept on purpose.
  std::map<std::string, size_t> kept;
  for (const sim::Allocation &a : sim.LiveAllocations()) {
    if (a.testOwned) continue;
    std::string as = sim.PublishedAs(a.address);
    if (as.empty()) {
      std::string why = KeptOnPurpose(a.address, a.size, a.pages, a.type);
      if (!why.empty()) {
        EXPECT_EQ(++kept[why], 1u) << why << " kept twice";
        continue;
      }
    }
    EXPECT_FALSE(as.empty()) << "buffer#" << a.serial << " (" << a.size << " bytes from " << a.by
                             << ") leaked; call log:\n"
                             << sim.CallLogText();
    if (!as.empty()) run.published[as]++;
  }
  if (m.smm != nullptr) {
    // SMRAM the same way. What the SMM database holds counts under the label
    // the boot database would give it: a shared list published in either
    // database (a failed SMM test sends a routine down the boot-services
    // path) is the one publication.
    std::vector<sim::SmramAllocation> leaks = m.smm->Leaks();
    for (const sim::SmramAllocation &a : m.smm->LiveAllocations()) {
      if (a.testOwned) continue;
      const bool leaked = std::any_of(leaks.begin(), leaks.end(),
                                      [&a](const sim::SmramAllocation &l) { return l.address == a.address; });
      if (!leaked) {
        std::string as = "SMM protocol interface";
        if (m.db->HoldsAddress(a.address)) as = "configuration database token";
        for (EFI_HANDLE h : m.smm->HandlesWith(SharedListProtocolGuid)) {
          if (m.smm->ProtocolOn(h, SharedListProtocolGuid) == a.address) {
            as = "protocol " + sim::GuidText(SharedListProtocolGuid);
          }
        }
        run.published[as]++;
        continue;
      }
      std::string why = KeptOnPurpose(a.address, a.size, false, a.type);
      // The SMM copy of the boot script state whose address the database
      // did not take: still the driver's copy, freed at shut-down.
      if (why.empty() && a.address == BootScriptSmmCopy) why = "unpublished SMM boot script copy";
      if (!why.empty()) {
        EXPECT_EQ(++kept[why], 1u) << why << " kept twice";
        continue;
      }
      ADD_FAILURE() << "smram#" << a.serial << " (" << a.size << " bytes) leaked; call log:\n" << sim.CallLogText();
    }
    const size_t lists =
        sim.HandlesWith(SharedListProtocolGuid).size() + m.smm->HandlesWith(SharedListProtocolGuid).size();
    EXPECT_LE(lists, 1u) << "shared lists published";
  }
  if (reference != nullptr) {
    for (const auto &[as, count] : run.published) {
      auto it = reference->published.find(as);
      EXPECT_TRUE(it != reference->published.end() && count <= it->second)
          << as << " held " << count << " time(s), which the run without faults does not";
    }
  }

  // The message.
  run.sends = channel.sends;
  EXPECT_LE(run.sends.size(), 1u);
  bool changedMessage = false;
  for (const sim::ManagementSend &s : run.sends) {
    EXPECT_EQ(s.channel, 0u);
    EXPECT_EQ(s.length, 18u);
    EXPECT_EQ(s.retries, 1);
    EXPECT_EQ(s.mode, 2);
    if (s.message.size() != PetMessageSize) {
      ADD_FAILURE() << "message of " << s.message.size() << " bytes";
      continue;
    }
    const bool same = std::memcmp(s.message.data(), PetMessageSame, PetMessageSize) == 0;
    changedMessage = std::memcmp(s.message.data(), PetMessageChanged, PetEventData3) == 0;
    EXPECT_TRUE(same || changedMessage) << Text(s.message);
    if (changedMessage) EXPECT_TRUE(IsKind(s.message[PetEventData3])) << Text(s.message);
  }

  for (const sim::Call &call : sim.Calls()) {
    if (call.service.rfind("Pcd.", 0) == 0 && call.service != "Pcd.GetNextToken") {
      run.pcdAccesses.push_back(call.service + " " + call.args);
    }
  }

  run.recordToken = m.db->Value(BootScriptTokenSpace, BootScriptStateToken);
  run.platformRecord = m.platformRecord;

  // The flash outputs.
  run.lastFlashToken = m.db->Value(FlashDeviceTokenSpace, LastFlashDeviceToken);
  EXPECT_TRUE(run.lastFlashToken == p.rememberedFlashToken || CatalogueTokens.count(run.lastFlashToken) == 1)
      << "LastFlashDeviceToken " << std::hex << run.lastFlashToken;
  run.biosToken = m.db->Value(BiosRegionTokenSpace, BiosRegionAddressToken);
  if (reference != nullptr) {
    EXPECT_TRUE(run.biosToken == BiosTokenSentinel || run.biosToken == reference->biosToken)
        << "BiosRegionAddressToken " << std::hex << run.biosToken;
  }
  if (m.conversion != nullptr) {
    for (VOID **a : m.conversion->registered) run.registered.insert(reinterpret_cast<uint64_t>(a));
    for (const sim::PointerConversionCall &call : m.conversion->calls) {
      if (call.registration) run.everRegistered.insert(reinterpret_cast<uint64_t>(call.address));
    }
    if (reference != nullptr) {
      for (uint64_t a : run.everRegistered) {
        EXPECT_EQ(reference->everRegistered.count(a), 1u) << "a pointer registration the run without faults lacks";
      }
      if (EFI_ERROR(run.load)) EXPECT_TRUE(run.registered.empty()) << "registrations left by a failed load";
    }
  }
  if (m.comm != nullptr) {
    // The vault holds the boot script's entries, each whole.
    for (const sim::VaultEntry &e : m.comm->entries) {
      run.vault.push_back(e.guid);
      EXPECT_LE(e.attributes, 1u);
      if (sim::SameGuid(e.guid, BootScriptBufferEntryGuid)) {
        EXPECT_EQ(e.bytes.size(), 4096u);
      } else if (sim::SameGuid(e.guid, BootScriptBaseEntryGuid)) {
        EXPECT_EQ(e.bytes.size(), 8u);
      } else if (sim::SameGuid(e.guid, BootScriptBootTimeEntryGuid)) {
        EXPECT_EQ(e.bytes.size(), 103u);
      } else if (sim::SameGuid(e.guid, BootScriptStateEntryGuid)) {
        EXPECT_EQ(e.bytes.size(), sizeof(BootScriptState));
        if (e.bytes.size() == sizeof(BootScriptState)) EXPECT_EQ(e.bytes[offsetof(BootScriptState, SavingState)], 1u);
      } else {
        ADD_FAILURE() << "vault entry " << sim::GuidText(e.guid);
      }
    }
  }

  // Every access to hardware reached a device that answers there: the
  // configuration window, the SPI controller's registers, the parallel part,
  // the Trace Hub; port 0x80, CMOS and the ACPI timer. Anything else is a
  // store to (or load from) an address that names nothing, such as a command
  // address taken from another part's values.
  struct Window {
    uint64_t base, size;
  };
  std::vector<Window> windows = {{PciExpressBaseAddress, simhw::PciExpressWindow::Size},
                                 {sim::TraceHubModel::WindowBase, sim::TraceHubModel::WindowSize}};
  if (m.spi != nullptr) windows.push_back({m.spi->RegisterBase(), sim::SpiControllerModel::RegisterWindowSize});
  if (m.parallel != nullptr) windows.push_back({ParallelBase, 0x10000});
  size_t stray = 0;
  for (const simhw::Access &a : simhw::Log()) {
    bool answered = false;
    if (a.space == simhw::Space::Port) {
      answered = a.address == 0x80 || a.address == 0x70 || a.address == 0x71 || a.address == PmIoBase + 8u;
    } else {
      for (const Window &w : windows) answered = answered || (a.address >= w.base && a.address - w.base < w.size);
    }
    if (!answered && stray++ < 4) {
      ADD_FAILURE() << (a.write ? "store to " : "load from ") << (a.space == simhw::Space::Port ? "port " : "")
                    << std::hex << "0x" << a.address << " (" << std::dec << int(a.width)
                    << " bytes), which no device answers";
    }
  }

  // The diagnostics outputs.
  for (const sim::PortWrite &w : m.port->writes) {
    EXPECT_EQ(w.width, 2u);
    EXPECT_EQ(w.value, 0x41u);
  }
  run.postCodes = m.port->writes.size();
  EXPECT_TRUE(m.cmos->bytes[0x73] == CmosSentinel || m.cmos->bytes[0x73] == 0x41)
      << "CMOS 0x73 holds " << static_cast<int>(m.cmos->bytes[0x73]);
  EXPECT_EQ(m.cmos->writes.size(), 2 * run.postCodes);
  for (size_t i = 0; i < m.cmos->writes.size(); i++) {
    const sim::CmosAccess &w = m.cmos->writes[i];
    EXPECT_EQ(w.data, i % 2 == 1);
    EXPECT_EQ(w.value, i % 2 == 0 ? 0x73 : 0x41);
    EXPECT_FALSE(w.interruptsEnabled);
  }
  run.traceStores = m.traceHub->stores;
  if (reference != nullptr) CheckTrace(run, *reference);
  if (const sim::Variable *v = sim.Variables().Find(DebugCodeVariableName, DebugCodeVariableGuid)) {
    EXPECT_EQ(v->attributes, DebugCodeVariableAttributes);
    EXPECT_EQ(v->data, Bytes{DebugCodeArmedFlags});
  }
  // The console shows nothing but the debug code's label and digits.
  std::u16string shown = sim.Console().Text();
  for (size_t at = 0; at < shown.size();) {
    if (shown.compare(at, 13, u"Debug code = ") == 0) {
      at += 13;
    } else if (shown.compare(at, 2, u"41") == 0) {
      at += 2;
    } else {
      ADD_FAILURE() << "the console shows " << sim::Utf8(shown);
      break;
    }
  }
  run.textMode = sim.Console().Mode().Mode;
  EXPECT_TRUE(run.textMode == 0 || run.textMode == 1) << "text mode " << run.textMode;
  if (m.gop != nullptr) {
    run.gopMode = m.gop->CurrentMode();
    EXPECT_LE(run.gopMode, 1u);
  }
  run.debugCode = sim::DebugCodeFlags(sim);
  run.cmos73 = m.cmos->bytes[0x73];
  run.topRowEnd = sim.Console().RowEnd(0, 15);
  for (const sim::Call &call : sim.Calls()) {
    if (call.service == "TextConsoleControl.SwitchTextConsole") {
      EXPECT_EQ(call.args, "ConOut 1") << "the display is only ever switched on, on the console";
      run.switches++;
    }
  }
  for (const sim::EventInfo &e : sim.Events()) {
    if (!e.closed && e.notify == BootLibPeerArrived) run.peerWatches++;
  }

  // The record.
  const bool foreign = state.record && state.record->attributes != PetAlertCfgAttributes;
  size_t writes = 0, deletes = 0;
  for (const sim::Call &call : sim.Calls()) {
    if (call.service != "SetVariable" || call.args.rfind("PetAlertCfg ", 0) != 0) continue;
    if (call.args == "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x0 size=0") {
      EXPECT_TRUE(foreign && writes == 0 && deletes == 0) << "a deletion that is not of a foreign record";
      deletes++;
    } else {
      EXPECT_EQ(call.args, "PetAlertCfg A5DABCF0-C7A1-4370-8C21-FA50D322A43E attributes=0x3 size=67");
      writes++;
    }
  }
  EXPECT_LE(writes, 1u);
  const sim::Variable *after = sim.Variables().Find(PetAlertCfgName, PetAlertCfgGuid);
  if (after != nullptr) run.after = *after;
  const bool untouched = state.record ? (after != nullptr && after->data == state.record->data &&
                                         after->attributes == state.record->attributes)
                                      : after == nullptr;
  const bool deleted = foreign && deletes == 1 && after == nullptr;
  if (!untouched && !deleted) {
    EXPECT_EQ(writes, 1u) << "changed without the driver's write";
    if (after == nullptr) {
      ADD_FAILURE() << "the record is gone";
      return run;
    }
    EXPECT_EQ(after->attributes, PetAlertCfgAttributes);
    if (after->data.size() != sizeof(PetAlertRecord)) {
      ADD_FAILURE() << "a record of " << after->data.size() << " bytes: " << Text(after->data);
      return run;
    }
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(IsKind(after->data[i])) << Text(after->data);
    EXPECT_NE(std::memchr(&after->data[3], 0, 64), nullptr) << "identity without terminator";
    if (!run.sends.empty()) {
      const UINT8 firstBoot[3] = {2, 2, 2};
      const UINT8 *kinds = changedMessage ? &run.sends[0].message[PetEventData3] : firstBoot;
      EXPECT_EQ(std::memcmp(after->data.data(), kinds, 3), 0)
          << "record " << Text(after->data) << " after message " << Text(run.sends[0].message);
    }
  }
  return run;
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryFailurePointOfEveryKind) {
  const SweepCase &c = GetParam();
  const auto started = std::chrono::steady_clock::now();
  const BootRun reference = Boot(c, nullptr, 0, EFI_SUCCESS, nullptr);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the run without faults must hold every invariant";
  ASSERT_EQ(reference.load, EFI_SUCCESS);
  ASSERT_EQ(reference.sends.size(), 1u) << "the platform must let the whole alert run";
  // The NVMe disk is the one that boots: its identity is in the record.
  ASSERT_TRUE(reference.after.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reference.after->data[3])), DiskIdentity);
  if (c.platform->rich) {
    // Every Part did its work: the part identified by SFDP after two SPI
    // probes, each with its POST code, traced and shown.
    EXPECT_EQ(reference.lastFlashToken, SfdpDeviceToken);
    EXPECT_EQ(reference.postCodes, 2u);
    EXPECT_FALSE(reference.traceStores.empty());
    EXPECT_EQ(reference.biosToken, c.platform->spiController ? 0xFF300000u : BiosTokenSentinel);
    ASSERT_NE(CurrentFlashDevice, nullptr);
    EXPECT_EQ(CurrentFlashDevice->SizeCode, 8u) << "16 MiB from the SFDP density";
    EXPECT_EQ(SpiRegionMap.FlashRegionTable[0] != FlashRegionTableEnd, c.platform->spiController);
    EXPECT_NE(RuntimeFlashContext.RegionAddress, nullptr);
    EXPECT_NE(RuntimeFlashContext.BoardData, nullptr);
    EXPECT_EQ(reference.debugCode, std::optional<uint8_t>(DebugCodeArmedFlags));
    EXPECT_EQ(reference.cmos73, 0x41);
    EXPECT_EQ(reference.topRowEnd, u"Debug code = 41");
    EXPECT_EQ(reference.textMode, 1) << "128 x 40";
    EXPECT_EQ(reference.gopMode, 1u) << "1024 x 768";
    EXPECT_EQ(reference.switches, 1u);
    EXPECT_EQ(reference.peerWatches, 0u) << "the peer came and the watch ended";
    // DXE SMM ready-to-lock saved the script; in SMM the end of boot time
    // saved its boot-time part and the state too.
    EXPECT_EQ(reference.vault.size(), c.platform->where == Where::InSmm ? 4u : 2u);
    if (c.platform->where == Where::InSmm) {
      EXPECT_EQ(BootScriptCurrentState, BootScriptSmmCopy);
    } else {
      EXPECT_EQ(reference.everRegistered.size(), 8u) << "pointer registrations";
    }
  }

  // Every key the run consults is swept.
  for (const auto &[key, count] : reference.points) {
    bool swept = CoveredByUmbrella(key);
    for (const FaultKind &k : FaultKinds()) swept = swept || k.service == key;
    EXPECT_TRUE(swept) << key << " is reached " << count << " time(s) but has no line in FaultKinds";
  }

  size_t total = 0;
  for (const FaultKind &kind : FaultKinds()) {
    for (EFI_STATUS status : kind.statuses) {
      uint64_t runs = 0;
      for (uint64_t n = 1;; n++) {
        BootRun run = Boot(c, &kind, n, status, &reference);
        total++;
        if (::testing::Test::HasFatalFailure()) return;
        if (run.reached < n) {
          // The fault was never hit: the run must be the one without faults.
          SCOPED_TRACE(run.label);
          EXPECT_EQ(run.sends.size(), reference.sends.size());
          if (!run.sends.empty() && !reference.sends.empty()) {
            EXPECT_EQ(run.sends[0].message, reference.sends[0].message);
          }
          EXPECT_EQ(run.after.has_value(), reference.after.has_value());
          if (run.after && reference.after) EXPECT_EQ(run.after->data, reference.after->data);
          EXPECT_EQ(run.lastFlashToken, reference.lastFlashToken);
          EXPECT_EQ(run.postCodes, reference.postCodes);
          break;
        }
        runs++;
        ASSERT_LT(n, 100000u) << kind.name << ": the failure points do not end";
      }
      std::printf("[ sweep    ] %s, %s: %s, status %llu: %llu failure points\n", c.platform->name, c.state->name,
                  kind.name, static_cast<unsigned long long>(status & ~EFI_ERROR_BIT),
                  static_cast<unsigned long long>(runs));
      // Each point the run without faults reaches was failed in turn. Each
      // kind must be reached: a platform that never asks for it would make
      // its sweep prove nothing.
      auto it = reference.points.find(kind.service);
      const uint64_t expected = it == reference.points.end() ? 0 : it->second;
      EXPECT_GE(runs, expected) << kind.name;
      const bool unreached = std::find(c.unreached.begin(), c.unreached.end(), kind.service) != c.unreached.end();
      EXPECT_EQ(expected == 0, unreached) << kind.name << " reached " << expected << " time(s)";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ sweep    ] %s, %s: %zu runs in %.2f s\n", c.platform->name, c.state->name, total, seconds);
}

// --- A database that lacks the driver's tokens -------------------------------------

// The whole boot on a database that lacks some or all of the driver's
// tokens, answering garbage for them: no question about a missing token
// reaches it (Boot checks that no misuse was noted), the alert runs as ever,
// and each step that lacks its token behaves as for an unset one.
struct GapCase {
  const char *name;
  const Platform *platform;
  DatabaseGaps gaps;
  bool mapFound;  // the runtime flash context found its region through the flash map
  enum Part { NoPart, SfdpPart, UnidentifiedSpiPart } part;
  uint64_t lastFlashToken;  // LastFlashDeviceToken afterwards (0: not held)
  uint64_t biosToken;       // BiosRegionAddressToken afterwards (0: not held)
  enum Record { NoRecord, OwnRecord, PlatformRecord } record;
  bool smmCopy;
  bool anyAccess;  // a read or write of any token
};

const std::vector<const EFI_GUID *> AllDriverSpaces = {&FlashMapTokenSpace,
                                                       &BootScriptTokenSpace,
                                                       &BiosRegionTokenSpace,
                                                       &FlashDeviceTokenSpace,
                                                       &FlashDeviceTypeBlockTokenSpace,
                                                       &FlashDeviceFirstTextTokenSpace,
                                                       &FlashDeviceSecondTextTokenSpace};
const std::vector<const EFI_GUID *> AllButBootScript = {&FlashMapTokenSpace,
                                                        &BiosRegionTokenSpace,
                                                        &FlashDeviceTokenSpace,
                                                        &FlashDeviceTypeBlockTokenSpace,
                                                        &FlashDeviceFirstTextTokenSpace,
                                                        &FlashDeviceSecondTextTokenSpace};
constexpr UINT64 Garbage = sim::ConfigDatabase::FirmwareGarbage;

TEST(DatabaseGaps, EachStepLackingItsTokenActsAsForAnUnsetOne) {
  using G = GapCase;
  const UINT64 bios = 0xFF300000;
  const GapCase cases[] = {
      // As the firmware's own database: it knows the boot script space (a
      // token of its own in it) and none of the others.
      {"no token of the driver's",
       &FullPlatform,
       {AllButBootScript,
        {{&BootScriptTokenSpace, BootScriptStateToken}, {&BootScriptTokenSpace, BootScriptSmmStateToken}},
        {{&BootScriptTokenSpace, 0x30005, 0x1234}}},
       false,
       G::NoPart,
       0,
       0,
       G::NoRecord,
       false,
       false},
      {"no flash map token",
       &FullPlatform,
       {{&FlashMapTokenSpace}, {}, {}},
       false,
       G::SfdpPart,
       SfdpDeviceToken,
       bios,
       G::OwnRecord,
       false,
       true},
      {"no BIOS region token",
       &FullPlatform,
       {{&BiosRegionTokenSpace}, {}, {}},
       true,
       G::SfdpPart,
       SfdpDeviceToken,
       0,
       G::OwnRecord,
       false,
       true},
      {"no LastFlashDeviceToken",
       &FullPlatform,
       {{}, {{&FlashDeviceTokenSpace, LastFlashDeviceToken}}, {}},
       true,
       G::SfdpPart,
       0,
       bios,
       G::OwnRecord,
       false,
       true},
      {"no generic catalogue entry",
       &FullPlatform,
       {{}, {{&FlashDeviceTokenSpace, SfdpDeviceToken}}, {}},
       true,
       G::UnidentifiedSpiPart,
       SfdpDeviceToken,
       bios,
       G::OwnRecord,
       false,
       true},
      {"no type-specific blocks",
       &FullPlatform,
       {{&FlashDeviceTypeBlockTokenSpace}, {}, {}},
       true,
       G::NoPart,
       SfdpDeviceToken,
       bios,
       G::OwnRecord,
       false,
       true},
      {"no texts",
       &FullPlatform,
       {{&FlashDeviceFirstTextTokenSpace, &FlashDeviceSecondTextTokenSpace}, {}, {}},
       true,
       G::SfdpPart,
       SfdpDeviceToken,
       bios,
       G::OwnRecord,
       false,
       true},
      {"no boot script record token",
       &FullPlatform,
       {{}, {{&BootScriptTokenSpace, BootScriptStateToken}}, {}},
       true,
       G::SfdpPart,
       SfdpDeviceToken,
       bios,
       G::NoRecord,
       false,
       true},
      // Held tokens whose addresses name no memory count as unset: no map,
      // and a record of the driver's own in place of the one named.
      {"addresses of no memory",
       &FullPlatform,
       {{},
        {},
        {{&FlashMapTokenSpace, FlashMapHeaderToken, Garbage}, {&BootScriptTokenSpace, BootScriptStateToken, Garbage}}},
       false,
       G::SfdpPart,
       SfdpDeviceToken,
       bios,
       G::OwnRecord,
       false,
       true},
      {"in SMM, no token of the driver's",
       &SmmPlatform,
       {AllDriverSpaces, {}, {}},
       false,
       G::NoPart,
       0,
       0,
       G::NoRecord,
       false,
       false},
      // No SPI controller in SMM: the BIOS region token keeps its value.
      {"in SMM, no SMM copy token",
       &SmmPlatform,
       {{}, {{&BootScriptTokenSpace, BootScriptSmmStateToken}}, {}},
       true,
       G::SfdpPart,
       SfdpDeviceToken,
       BiosTokenSentinel,
       G::PlatformRecord,
       false,
       true},
      // The SMM copy is made all the same, and becomes current at SMM
      // ready-to-lock; there is no record to copy into it.
      {"in SMM, a record address of no memory",
       &SmmPlatform,
       {{}, {}, {{&BootScriptTokenSpace, BootScriptStateToken, 0x700000000000ULL}}},
       true,
       G::SfdpPart,
       SfdpDeviceToken,
       BiosTokenSentinel,
       G::NoRecord,
       true,
       true},
  };
  for (const GapCase &c : cases) {
    SCOPED_TRACE(c.name);
    Platform p = *c.platform;
    p.rememberedFlashToken = 0;
    p.gaps = &c.gaps;
    const SweepCase sweep = {&p, &FirstBoot, {}};
    const BootRun run = Boot(sweep, nullptr, 0, EFI_SUCCESS, nullptr);
    EXPECT_EQ(run.load, EFI_SUCCESS);
    EXPECT_EQ(run.sends.size(), 1u) << "the alert does not depend on the database";
    EXPECT_EQ(RuntimeFlashContext.RegionAddress != nullptr, c.mapFound);
    switch (c.part) {
      case GapCase::NoPart:
        EXPECT_EQ(CurrentFlashDevice, nullptr);
        break;
      case GapCase::SfdpPart: {
        ASSERT_NE(CurrentFlashDevice, nullptr);
        EXPECT_EQ(CurrentFlashDevice->DeviceId, SfdpDeviceId);
        EXPECT_EQ(CurrentFlashDevice->SizeCode, 8u);
        const auto &unknown = c.gaps.unknownSpaces;
        const bool texts = std::find(unknown.begin(), unknown.end(), &FlashDeviceFirstTextTokenSpace) == unknown.end();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(CurrentFlashDevice->Text1)), texts ? "Generic" : "");
        break;
      }
      case GapCase::UnidentifiedSpiPart:
        ASSERT_NE(CurrentFlashDevice, nullptr);
        EXPECT_EQ(CurrentFlashDevice->DeviceId, 0x001720C2u);
        break;
    }
    EXPECT_EQ(run.lastFlashToken, c.lastFlashToken);
    EXPECT_EQ(run.biosToken, c.biosToken);
    switch (c.record) {
      case GapCase::NoRecord:
        EXPECT_EQ(BootScriptCurrentState, c.smmCopy ? BootScriptSmmCopy : nullptr);
        break;
      case GapCase::OwnRecord:  // created and published (the pointers are compared, never read)
        EXPECT_NE(BootScriptCurrentState, nullptr);
        EXPECT_EQ(reinterpret_cast<UINT64>(BootScriptCurrentState), run.recordToken);
        break;
      case GapCase::PlatformRecord:
        EXPECT_EQ(BootScriptCurrentState, run.platformRecord) << "the record another module published";
        break;
    }
    EXPECT_EQ(BootScriptSmmCopy != nullptr, c.smmCopy);
    EXPECT_EQ(!run.pcdAccesses.empty(), c.anyAccess) << ::testing::PrintToString(run.pcdAccesses);
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, FaultSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                           std::string name;
                           const std::string text =
                               std::string(info.param.platform->name) + " " + info.param.state->name;
                           bool upper = true;
                           for (char ch : text) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                             upper = false;
                           }
                           return name;
                         });

}  // namespace
