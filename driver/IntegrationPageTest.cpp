// The README's page for platform integrators against the driver: every GUID
// named in the page's tables must be the one the driver or its firmware file
// uses, every GUID the driver relies on must be on the page, and the page's
// dependency expression must be the one in the built firmware file.
#include <gtest/gtest.h>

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
#include "driver/Policy.h"
#include "flash/RuntimeFlashContext.h"
#include "flash/SpiFlashAccess.h"
#include "services/ConfigDb.h"
#include "uefi/Hii.h"
#include "uefi/Pcd.h"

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
  std::string Guid;
};

// The table rows with a GUID in the integrators' section.
std::vector<PageRow> PageRows(const std::string &Readme) {
  std::vector<PageRow> Rows;
  std::istringstream Lines(Readme);
  std::string Line;
  bool InSection = false;
  std::string Subsection;
  const std::regex GuidPattern("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  const std::regex NamePattern("`([^`]+)`");
  while (std::getline(Lines, Line)) {
    if (Line.rfind("## ", 0) == 0) InSection = Line == "## For platform integrators";
    if (!InSection) continue;
    if (Line.rfind("### ", 0) == 0) Subsection = Line.substr(4);
    if (Line.rfind("|", 0) != 0) continue;
    std::smatch Guid, Name;
    if (!std::regex_search(Line, Guid, GuidPattern)) continue;
    PageRow Row{Subsection, "", Guid.str()};
    if (std::regex_search(Line, Name, NamePattern)) Row.Name = Name[1];
    for (char &C : Row.Guid) C = (char)std::toupper((unsigned char)C);
    Rows.push_back(Row);
  }
  return Rows;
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
      {"SpiFlashAccessProtocol", GuidText(SpiFlashAccessProtocolGuid)},
      {"SmmSpiFlashAccessProtocol", GuidText(SmmSpiFlashAccessProtocolGuid)},
      {"RuntimeFlashSmmProtocol", GuidText(RuntimeFlashSmmProtocolGuid)},
      {"FlashDeviceTokenSpace", GuidText(FlashDeviceTokenSpace)},
      {"LastFlashDeviceToken", GuidText(FlashDeviceTokenSpace)},
      {"BiosRegionAddressToken", GuidText(BiosRegionTokenSpace)},
  };
  std::map<std::string, int> Seen;
  for (const PageRow &Row : Rows) {
    if (Row.Subsection == "Dependency expression") continue;
    auto Found = Expected.find(Row.Name);
    if (Found == Expected.end()) {
      ADD_FAILURE() << "the page names " << Row.Guid << " for `" << Row.Name
                    << "`, which this test does not know: add what the driver uses for it";
      continue;
    }
    EXPECT_EQ(Row.Guid, Found->second) << "`" << Row.Name << "` on the page";
    Seen[Row.Name]++;
  }
  for (const auto &[Name, Guid] : Expected) EXPECT_EQ(Seen[Name], 1) << "`" << Name << "` " << Guid;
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
    if (Row.Subsection != "Dependency expression") continue;
    Page.push_back(Row.Guid);
    auto Found = Located.find(Row.Name);
    if (Found != Located.end()) EXPECT_EQ(Row.Guid, Found->second) << "`" << Row.Name << "`";
  }
  EXPECT_EQ(Page, Built);
  EXPECT_EQ(Built.size(), 5u);
}

}  // namespace
