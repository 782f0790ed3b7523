// The integrators' page (docs/integration.md) against the driver: every GUID
// named in the page's tables must be the one the driver or its firmware file
// uses, every GUID the driver relies on must be on the page, every
// configuration token its space and number, every build setting the values of
// both profiles, and the page's dependency expression must be the one in the
// built firmware file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bootalert/Alert.h"
#include "bootalert/ManagementChannel.h"
#include "diag/DebugCode.h"
#include "diag/SysT.h"
#include "diag/TextConsoleControl.h"
#include "driver/Policy.h"
#include "flash/BootScript.h"
#include "flash/BootScriptVault.h"
#include "flash/FlashMap.h"
#include "flash/RuntimeFlashContext.h"
#include "flash/SpiFlashAccess.h"
#include "platform/BuildSettings.h"
#include "services/BootLib.h"
#include "services/ConfigDb.h"
#include "services/FirmwareVersion.h"
#include "services/PointerConversion.h"
#include "services/SharedList.h"
#include "services/Timing.h"
#include "strings/StringPackages.h"
#include "uefi/DevicePathToText.h"
#include "uefi/DxeServices.h"
#include "uefi/Guids.h"
#include "uefi/Hash.h"
#include "uefi/Hii.h"
#include "uefi/Pcd.h"
#include "uefi/Smm.h"
#include "uefi/SmmCommunication.h"

// Both profiles' settings, each under a name of its own (the image's
// PlatformSettings.h is the one on its include path; here both are read).
namespace default_profile {
#include "platform/default/PlatformSettings.h"
}
namespace q35_profile {
#include "platform/q35/PlatformSettings.h"
}

namespace {

std::string GuidText(const EFI_GUID &Guid) {
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// A GUID as a firmware file stores it (UEFI byte order).
std::string GuidText(const std::vector<uint8_t> &Bytes, size_t Offset) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes.data() + Offset, sizeof(Guid));
  return GuidText(Guid);
}

std::string ReadText(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::vector<uint8_t> ReadBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

struct PageRow {
  std::string Subsection;
  std::string Name;  // the row's first backticked word
  std::string Guid;  // the row's first GUID, upper case; empty when it has none
  std::vector<std::string> Cells;
};

std::string Trimmed(const std::string &Text) {
  size_t First = Text.find_first_not_of(' '), Last = Text.find_last_not_of(' ');
  return First == std::string::npos ? "" : Text.substr(First, Last - First + 1);
}

// The table rows (header and rule rows left out) of the integrators' section.
std::vector<PageRow> PageRows(const std::string &Readme) {
  std::vector<PageRow> Rows;
  std::istringstream Lines(Readme);
  std::string Line;
  bool InSection = false;
  std::string Subsection;
  const std::regex GuidPattern("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  const std::regex NamePattern("`([^`]+)`");
  while (std::getline(Lines, Line)) {
    if (Line.rfind("## ", 0) == 0) InSection = Line == "## The boot device alert driver";
    if (!InSection) continue;
    if (Line.rfind("### ", 0) == 0) Subsection = Line.substr(4);
    if (Line.rfind("|", 0) != 0 || Line.rfind("|---", 0) == 0) continue;
    PageRow Row{Subsection, "", "", {}};
    std::smatch Guid, Name;
    if (std::regex_search(Line, Guid, GuidPattern)) Row.Guid = Guid.str();
    if (std::regex_search(Line, Name, NamePattern)) Row.Name = Name[1];
    for (char &C : Row.Guid) C = (char)std::toupper((unsigned char)C);
    std::istringstream Cells(Line.substr(1));
    std::string Cell;
    while (std::getline(Cells, Cell, '|')) Row.Cells.push_back(Trimmed(Cell));
    // A header row names no GUID and no backticked word in its first cell.
    if (Row.Guid.empty() && Row.Cells[0].rfind("`", 0) != 0) continue;
    Rows.push_back(Row);
  }
  return Rows;
}

// The rows of one subsection.
std::vector<PageRow> RowsOf(const std::vector<PageRow> &Rows, const std::string &Subsection) {
  std::vector<PageRow> Found;
  for (const PageRow &Row : Rows) {
    if (Row.Subsection == Subsection) Found.push_back(Row);
  }
  return Found;
}

// A number as the page writes it: 0x-prefixed hexadecimal or decimal; -1 for
// anything else.
long long PageNumber(const std::string &Text) {
  if (!std::regex_match(Text, std::regex("0x[0-9A-Fa-f]+|[0-9]+"))) return -1;
  return std::stoll(Text, nullptr, Text.rfind("0x", 0) == 0 ? 16 : 10);
}

// The PUSH operands of the firmware file's DXE_DEPEX section, and whether the
// expression is PUSH, then PUSH AND repeated, then END.
std::vector<std::string> DepexPushes(const std::vector<uint8_t> &File, bool *AllAnded) {
  std::vector<std::string> Pushes;
  *AllAnded = false;
  if (File.size() < 28 || File[24 + 3] != 0x13) return Pushes;  // the first section must be DXE_DEPEX
  size_t Size = File[24] | (File[25] << 8) | (File[26] << 16);
  size_t Offset = 28, End = 24 + Size;
  bool Shape = true;
  while (Offset < End && File[Offset] != 0x08) {
    if (File[Offset] != 0x02 || Offset + 17 > End) return Pushes;
    Pushes.push_back(GuidText(File, Offset + 1));
    Offset += 17;
    if (Pushes.size() > 1) {
      Shape = Shape && Offset < End && File[Offset] == 0x03;
      Offset++;
    }
  }
  *AllAnded = Shape && Offset + 1 == End && !Pushes.empty();
  return Pushes;
}

class IntegrationPage : public ::testing::Test {
 protected:
  void SetUp() override {
    Rows = PageRows(ReadText(BDA_README));
    File = ReadBytes(BDA_DRIVER_FFS);
    ASSERT_GE(File.size(), 24u) << BDA_DRIVER_FFS;
  }
  std::vector<PageRow> Rows;
  std::vector<uint8_t> File;
};

TEST_F(IntegrationPage, EveryNamedGuidIsTheOneTheDriverUses) {
  const std::map<std::string, std::string> Expected = {
      {"PolicyHob", GuidText(PolicyHobGuid)},
      {"ManagementChannelProtocol", GuidText(ManagementChannelProtocolGuid)},
      {"PetAlertCfg", GuidText(PetAlertCfgGuid)},
      {"BootDeviceAlertDxe", GuidText(File, 0)},
      {"EFI_HOB_LIST_GUID", GuidText(EFI_HOB_LIST_GUID)},
      {"EFI_DXE_SERVICES_TABLE_GUID", GuidText(EFI_DXE_SERVICES_TABLE_GUID)},
      {"TscFrequencyTable", GuidText(TscFrequencyTableGuid)},
      {"EFI_GLOBAL_VARIABLE", GuidText(EFI_GLOBAL_VARIABLE_GUID)},
      {"EFI_HII_STRING_PROTOCOL", GuidText(EFI_HII_STRING_PROTOCOL_GUID)},
      {"EFI_HII_DATABASE_PROTOCOL", GuidText(EFI_HII_DATABASE_PROTOCOL_GUID)},
      {"EFI_HII_CONFIG_ROUTING_PROTOCOL", GuidText(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID)},
      {"EFI_HII_FONT_PROTOCOL", GuidText(EFI_HII_FONT_PROTOCOL_GUID)},
      {"EFI_HII_IMAGE_PROTOCOL", GuidText(EFI_HII_IMAGE_PROTOCOL_GUID)},
      {"EFI_SMM_BASE2_PROTOCOL", GuidText(EFI_SMM_BASE2_PROTOCOL_GUID)},
      {"EFI_LOADED_IMAGE_PROTOCOL", GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID)},
      {"PointerConversionProtocol", GuidText(PointerConversionProtocolGuid)},
      {"SharedListProtocol", GuidText(SharedListProtocolGuid)},
      {"EFI_BLOCK_IO_PROTOCOL", GuidText(EFI_BLOCK_IO_PROTOCOL_GUID)},
      {"EFI_SIMPLE_FILE_SYSTEM_PROTOCOL", GuidText(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)},
      {"EFI_DEVICE_PATH_PROTOCOL", GuidText(EFI_DEVICE_PATH_PROTOCOL_GUID)},
      {"EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL", GuidText(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID)},
      {"EFI_DISK_INFO_PROTOCOL", GuidText(EFI_DISK_INFO_PROTOCOL_GUID)},
      {"EFI_DEVICE_PATH_TO_TEXT_PROTOCOL", GuidText(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID)},
      {"UtilityLibStrings", GuidText(UtilityLibStringsGuid)},
      // The S3 boot script state: the lock-time signals, SMM communication
      // with the vault, and the vault's entries.
      {"EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL", GuidText(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID)},
      {"EFI_SMM_COMMUNICATION_PROTOCOL", GuidText(EFI_SMM_COMMUNICATION_PROTOCOL_GUID)},
      {"SmmVault", GuidText(SmmVaultCommunicateGuid)},
      {"EFI_SMM_READY_TO_LOCK_PROTOCOL", GuidText(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID)},
      {"SMM_EXIT_BOOT_SERVICES_PROTOCOL", GuidText(SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID)},
      {"SMM_LEGACY_BOOT_PROTOCOL", GuidText(SMM_LEGACY_BOOT_PROTOCOL_GUID)},
      {"BootScriptBufferEntryGuid", GuidText(BootScriptBufferEntryGuid)},
      {"BootScriptBaseEntryGuid", GuidText(BootScriptBaseEntryGuid)},
      {"BootScriptBootTimeEntryGuid", GuidText(BootScriptBootTimeEntryGuid)},
      {"BootScriptStateEntryGuid", GuidText(BootScriptStateEntryGuid)},
      // Flash: SPI flash access, runtime flash in SMM, the catalogue, the
      // flash device map with its hash and board identifier, region types.
      {"SpiFlashAccessProtocol", GuidText(SpiFlashAccessProtocolGuid)},
      {"SmmSpiFlashAccessProtocol", GuidText(SmmSpiFlashAccessProtocolGuid)},
      {"RuntimeFlashSmmProtocol", GuidText(RuntimeFlashSmmProtocolGuid)},
      {"FlashDeviceTokenSpace", GuidText(FlashDeviceTokenSpace)},
      {"EFI_HASH_PROTOCOL", GuidText(EFI_HASH_PROTOCOL_GUID)},
      {"BoardIdProtocol", GuidText(BoardIdProtocolGuid)},
      {"FirmwareVersionRegionType", GuidText(FirmwareVersionRegionType)},
      {"RuntimeFlashRegionType", GuidText(RuntimeFlashRegionType)},
      {"BoardRecordRegionType", GuidText(BoardRecordRegionType)},
      // The boot library.
      {"BootLibSettingsProtocol", GuidText(BootLibSettingsProtocolGuid)},
      {"BootLibPeerProtocol", GuidText(BootLibPeerProtocolGuid)},
      {"BootLibStrings", GuidText(BootLibStringsGuid)},
      // POST codes, the on-screen debug code and the trace.
      {"DebugCodeHob", GuidText(DebugCodeHobGuid)},
      {"K27DebugCode", GuidText(DebugCodeVariableGuid)},
      {"EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL", GuidText(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID)},
      {"TextConsoleControlProtocol", GuidText(TextConsoleControlProtocolGuid)},
      {"EFI_GRAPHICS_OUTPUT_PROTOCOL", GuidText(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)},
      {"TraceOriginGuid", GuidText(TraceOriginGuid)},
      // Configuration tokens: the token spaces.
      {"FlashMapHeaderToken", GuidText(FlashMapTokenSpace)},
      {"BootScriptStateToken", GuidText(BootScriptTokenSpace)},
      {"BootScriptSmmStateToken", GuidText(BootScriptTokenSpace)},
      {"BiosRegionAddressToken", GuidText(BiosRegionTokenSpace)},
      {"LastFlashDeviceToken", GuidText(FlashDeviceTokenSpace)},
      {"SfdpDeviceToken", GuidText(FlashDeviceTokenSpace)},
      {"FlashDeviceTypeBlockTokenSpace", GuidText(FlashDeviceTypeBlockTokenSpace)},
      {"FlashDeviceFirstTextTokenSpace", GuidText(FlashDeviceFirstTextTokenSpace)},
      {"FlashDeviceSecondTextTokenSpace", GuidText(FlashDeviceSecondTextTokenSpace)},
  };
  std::map<std::string, int> Seen;
  std::map<std::pair<std::string, std::string>, int> SeenInSubsection;
  for (const PageRow &Row : Rows) {
    if (Row.Subsection == "Dependency expression" || Row.Guid.empty()) continue;
    EXPECT_EQ((++SeenInSubsection[{Row.Subsection, Row.Name}]), 1)
        << "`" << Row.Name << "` twice in \"" << Row.Subsection << "\"";
    auto Found = Expected.find(Row.Name);
    if (Found == Expected.end()) {
      ADD_FAILURE() << "the page names " << Row.Guid << " for `" << Row.Name
                    << "`, which this test does not know: add what the driver uses for it";
      continue;
    }
    EXPECT_EQ(Row.Guid, Found->second) << "`" << Row.Name << "` on the page";
    Seen[Row.Name]++;
  }
  for (const auto &[Name, Guid] : Expected)
    EXPECT_GE(Seen[Name], 1) << "`" << Name << "` " << Guid << " is not on the page";
}

// The numbers in Columns of each row of Subsection against Expected (by the
// row's name; -1 stands for a cell that holds no number): every row's name is
// known and every expected name has exactly one row.
void CheckNumberColumns(const std::vector<PageRow> &Rows, const std::string &Subsection,
                        const std::map<std::string, std::vector<long long>> &Expected,
                        const std::vector<size_t> &Columns) {
  std::vector<std::string> Named;
  for (const PageRow &Row : RowsOf(Rows, Subsection)) {
    Named.push_back(Row.Name);
    auto Found = Expected.find(Row.Name);
    if (Found == Expected.end()) {
      ADD_FAILURE() << "\"" << Subsection << "\" names `" << Row.Name << "`, which the driver does not have";
      continue;
    }
    for (size_t Index = 0; Index < Columns.size(); Index++) {
      size_t Column = Columns[Index];
      ASSERT_LT(Column, Row.Cells.size()) << Row.Name;
      EXPECT_EQ(PageNumber(Row.Cells[Column]), Found->second[Index])
          << "`" << Row.Name << "`, column " << Column + 1 << ": " << Row.Cells[Column];
    }
  }
  std::vector<std::string> All;
  for (const auto &Entry : Expected) All.push_back(Entry.first);
  std::sort(Named.begin(), Named.end());
  EXPECT_EQ(Named, All) << "each of the driver's names once in \"" << Subsection << "\"";
}

// Each token's number as the driver uses it (the third column); the
// catalogue's three companion spaces take the number of the description they
// belong to, which is no number of their own.
TEST_F(IntegrationPage, EveryTokenNumberIsTheDriversOwn) {
  const long long EachDescription = -1;
  CheckNumberColumns(Rows, "Configuration tokens",
                     {
                         {"FlashMapHeaderToken", {FlashMapHeaderToken}},
                         {"BootScriptStateToken", {BootScriptStateToken}},
                         {"BootScriptSmmStateToken", {BootScriptSmmStateToken}},
                         {"BiosRegionAddressToken", {BiosRegionAddressToken}},
                         {"LastFlashDeviceToken", {LastFlashDeviceToken}},
                         {"SfdpDeviceToken", {SfdpDeviceToken}},
                         {"FlashDeviceTypeBlockTokenSpace", {EachDescription}},
                         {"FlashDeviceFirstTextTokenSpace", {EachDescription}},
                         {"FlashDeviceSecondTextTokenSpace", {EachDescription}},
                     },
                     {2});
  for (const PageRow &Row : RowsOf(Rows, "Configuration tokens")) {
    EXPECT_EQ(Row.Cells.size() > 1 ? Row.Cells[1] : "", Row.Guid) << "`" << Row.Name << "`: the space column";
  }
}

// What the driver does with each token missing: one row for each token of
// the token table (and the catalogue space), named first in its row, and
// nothing else.
TEST_F(IntegrationPage, EveryTokenHasItsLineForADatabaseWithoutIt) {
  std::vector<std::string> Expected = {"FlashDeviceTokenSpace"};
  for (const PageRow &Row : RowsOf(Rows, "Configuration tokens")) Expected.push_back(Row.Name);
  std::vector<std::string> Missing;
  for (const PageRow &Row : RowsOf(Rows, "A database without the driver's tokens")) Missing.push_back(Row.Name);
  std::sort(Expected.begin(), Expected.end());
  std::sort(Missing.begin(), Missing.end());
  EXPECT_EQ(Missing, Expected);
}

// The build settings table: every setting once, with the values of the
// default and the q35 profile (the third and fourth columns).
TEST_F(IntegrationPage, BuildSettingsAreTheProfilesValues) {
  const BuildSettingsTable &D = default_profile::PlatformBuildSettings;
  const BuildSettingsTable &Q = q35_profile::PlatformBuildSettings;
  EXPECT_STREQ(D.Name, "default");
  EXPECT_STREQ(Q.Name, "q35");
  CheckNumberColumns(
      Rows, "Build settings and platform profiles",
      {
          {"PciExpressBaseAddress", {(long long)D.PciExpressBaseAddress, (long long)Q.PciExpressBaseAddress}},
          {"PmIoBase", {D.PmIoBase, Q.PmIoBase}},
          {"PmTimerWidth", {D.PmTimerWidth, Q.PmTimerWidth}},
          {"TraceMasterNumber", {D.TraceMasterNumber, Q.TraceMasterNumber}},
          {"TraceChannelNumber", {D.TraceChannelNumber, Q.TraceChannelNumber}},
          {"PostCodeTraceEnabled", {D.PostCodeTraceEnabled, Q.PostCodeTraceEnabled}},
          {"PostCodeCmosMirrorEnabled", {D.PostCodeCmosMirrorEnabled, Q.PostCodeCmosMirrorEnabled}},
          {"PostCodeOptionMask", {D.PostCodeOptionMask, Q.PostCodeOptionMask}},
          {"PostCodePort", {D.PostCodePort, Q.PostCodePort}},
          {"FlashWindowBase", {D.FlashWindowBase, Q.FlashWindowBase}},
          {"FlashWindowSize", {D.FlashWindowSize, Q.FlashWindowSize}},
      },
      {2, 3});
}

TEST_F(IntegrationPage, DependencyExpressionIsTheBuiltFilesOne) {
  bool AllAnded = false;
  std::vector<std::string> Built = DepexPushes(File, &AllAnded);
  EXPECT_TRUE(AllAnded) << "the file's expression is not PUSH (PUSH AND)... END";
  // The terms that the driver also looks up itself must name the GUIDs it
  // looks up.
  const std::map<std::string, std::string> Located = {
      {"EFI_PCD_PROTOCOL", GuidText(EFI_PCD_PROTOCOL_GUID)},
      {"EFI_HII_DATABASE_PROTOCOL", GuidText(EFI_HII_DATABASE_PROTOCOL_GUID)},
      {"EFI_HII_STRING_PROTOCOL", GuidText(EFI_HII_STRING_PROTOCOL_GUID)},
  };
  std::vector<std::string> Page;
  for (const PageRow &Row : Rows) {
    if (Row.Subsection != "Dependency expression" || Row.Guid.empty()) continue;
    Page.push_back(Row.Guid);
    auto Found = Located.find(Row.Name);
    if (Found != Located.end()) EXPECT_EQ(Row.Guid, Found->second) << "`" << Row.Name << "`";
  }
  EXPECT_EQ(Page, Built);
  EXPECT_EQ(Built.size(), 5u);
}

}  // namespace
