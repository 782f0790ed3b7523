// The launcher's configuration database, on the host: the story's lines parsed
// into tokens, the firmware's database (the simulator's) swapped out, served
// spaces answered from the tokens, every other space passed to the firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/ConfigDatabase.h"
#include "sim/Testing.h"
#include "vmtest/launcher/ConfigDbShim.h"
#include "vmtest/launcher/StoryConfig.h"

namespace {

constexpr EFI_GUID FlashDeviceSpace = {0xCBDEF572, 0x719D, 0x426E, {0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2}};
constexpr EFI_GUID BootScriptSpace = {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
constexpr EFI_GUID StorySpace = {0x0B5E1D7A, 0x3C2F, 0x4E91, {0xA6, 0xD8, 0x52, 0xF0, 0x7C, 0x9B, 0x13, 0xE4}};
// Neither among the driver's spaces nor named in the story, so calls for it must reach the
// simulator's database.
constexpr EFI_GUID FirmwareSpace = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Three good tokens, one space and four bad token lines, with the good ones first so that their
// indexes in the config are 0, 1 and 2. The second line varies the form on purpose: lower-case
// GUID and a carriage return before the line end.
const char StoryText[] =
    "pcd=CBDEF572-719D-426E-8A43-75AE913CFFB2,0x20000001,u32,0x12345678\n"
    "pcd=cbdef572-719d-426e-8a43-75ae913cffb2,0x12345678,ptr,0102A0FF\r\n"
    "pcd=A1AFF049-FDEB-442A-B320-13AB4CB72BBC,0x30001,u64,0x7E000000,ro\n"
    "pcdspace=0B5E1D7A-3C2F-4E91-A6D8-52F07C9B13E4,noenum\n"
    "pcd=CBDEF572-719D-426E-8A43-75AE913CFFB2,0x1,u16,5\n"            // no such kind
    "pcd=CBDEF572-719D-426E-8A43-75AE913CFFB2,0x1,u32,0x1FFFFFFFF\n"  // too wide
    "pcd=CBDEF572-719D-426E8A43-75AE913CFFB2,0x1,u32,1\n"             // not a GUID
    "pcd=CBDEF572-719D-426E-8A43-75AE913CFFB2,0,u32,1\n"              // token 0 stands for none
    "tsctable=2000000000\n";

class ConfigDbShimTest : public sim::SimulatorTest {
 protected:
  // The firmware gets 0xBAD under the same space and number as the story's first token, so a call
  // that slips past the shim shows as a wrong value. Reset has to precede the adding, as it
  // empties the shim, and the length passed to the parser leaves out the text's closing null.
  void SetUp() override {
    firmware.Put32(FirmwareSpace, 7, 0x77).Put32(FlashDeviceSpace, 0x20000001, 0xBAD);
    StoryConfigDefaults(&config);
    StoryConfigParse(&config, StoryText, sizeof(StoryText) - 1);
    ConfigDbShimReset();
    for (UINTN i = 0; i < config.SpaceCount; i++) {
      ASSERT_TRUE(ConfigDbShimAddSpace(&config.Spaces[i].Space, config.Spaces[i].RefusesEnumeration));
    }
    for (UINTN i = 0; i < config.TokenCount; i++) ASSERT_TRUE(ConfigDbShimAddToken(&config.Tokens[i]));
  }
  // Looks the protocol up afresh, as a driver would, instead of using the shim's table directly.
  // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value.
  EFI_PCD_PROTOCOL *Located() {
    VOID *found = nullptr;
    EXPECT_EQ(sim.BootServices()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
    return (EFI_PCD_PROTOCOL *)found;
  }
  // Set up while the fixture is constructed, so the firmware's protocol is already installed when
  // SetUp runs.
  sim::ConfigDatabase &firmware = sim::AddConfigDatabase(sim);
  StoryConfig config;
};

TEST_F(ConfigDbShimTest, StoryLinesBecomeTokensAndSpaces) {
  EXPECT_EQ(config.TokenCount, 3u);
  EXPECT_EQ(config.SpaceCount, 1u);
  // The four are the unknown kind u16, 0x1FFFFFFFF (33 bits) for a u32, the GUID lacking a dash,
  // and token number 0.
  EXPECT_EQ(config.UnknownKeys, 4u) << "each bad token line is reported";
  EXPECT_TRUE(config.TscTablePresent);
  EXPECT_EQ(config.TscTableValue, 2000000000u);
  const ServedToken &pointer = config.Tokens[1];
  EXPECT_EQ(std::memcmp(&pointer.Space, &FlashDeviceSpace, sizeof(EFI_GUID)), 0) << "lower-case GUID text";
  EXPECT_EQ(pointer.Kind, ServedPointer);
  // Eight hex digits make four bytes; the carriage return after them must not count as data.
  ASSERT_EQ(pointer.Size, 4u);
  EXPECT_EQ(std::memcmp(pointer.Bytes, "\x01\x02\xA0\xFF", 4), 0);
  EXPECT_TRUE(config.Tokens[2].ReadOnly);
  EXPECT_TRUE(config.Spaces[0].RefusesEnumeration);
}

TEST_F(ConfigDbShimTest, ServesItsSpacesAndPassesTheRestToTheFirmware) {
  ASSERT_EQ(ConfigDbShimInstall(sim.BootServices()), EFI_SUCCESS);
  EFI_PCD_PROTOCOL *db = Located();
  ASSERT_EQ(db, &TheConfigDbShim.Table);
  EXPECT_EQ(TheConfigDbShim.Firmware, firmware.Protocol());
  EXPECT_EQ(sim.ProtocolOn(firmware.Handle(), EFI_PCD_PROTOCOL_GUID), db) << "swapped on the firmware's handle";
  EXPECT_EQ(db->Get8, firmware.Protocol()->Get8) << "members it does not serve are the firmware's";
  // Drops what was logged up to here, so the empty log expected further down speaks only for the
  // calls in between.
  sim.ClearCalls();

  EXPECT_EQ(db->Get32(&FlashDeviceSpace, 0x20000001), 0x12345678u) << "the story's value, not the firmware's";
  EXPECT_EQ(db->GetSize(&FlashDeviceSpace, 0x12345678), 4u);
  EXPECT_EQ(std::memcmp(db->GetPtr(&FlashDeviceSpace, 0x12345678), "\x01\x02\xA0\xFF", 4), 0);
  EXPECT_EQ(db->Get64(&BootScriptSpace, 0x30001), 0x7E000000u);
  // A served space answers for tokens the story did not give.
  EXPECT_EQ(db->Get32(&FlashDeviceSpace, 0x99), 0u);
  EXPECT_EQ(db->GetPtr(&FlashDeviceSpace, 0x99), nullptr);
  EXPECT_EQ(db->GetSize(&FlashDeviceSpace, 0x99), 0u);
  // Writing does not create a token: the story alone decides which ones exist.
  EXPECT_EQ(db->Set32(&FlashDeviceSpace, 0x99, 1), EFI_NOT_FOUND);
  // Writes.
  EXPECT_EQ(db->Set32(&FlashDeviceSpace, 0x20000001, 0xABCD), EFI_SUCCESS);
  EXPECT_EQ(db->Get32(&FlashDeviceSpace, 0x20000001), 0xABCDu);
  EXPECT_EQ(db->Set64(&BootScriptSpace, 0x30001, 1), EFI_WRITE_PROTECTED);
  // The token exists and is writable but holds 32 bits, so it is the width that is refused.
  EXPECT_EQ(db->Set64(&FlashDeviceSpace, 0x20000001, 1), EFI_INVALID_PARAMETER);
  // Enumeration in ascending order, then 0; refused where the story says.
  UINTN token = 0;
  // The story gives 0x20000001 first, so getting 0x12345678 here shows that the order comes from
  // the numbers and not from the lines.
  EXPECT_EQ(db->GetNextToken(&FlashDeviceSpace, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 0x12345678u);
  EXPECT_EQ(db->GetNextToken(&FlashDeviceSpace, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 0x20000001u);
  EXPECT_EQ(db->GetNextToken(&FlashDeviceSpace, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 0u);
  // No token 5 exists in this space, and enumeration does not simply go on to the next higher
  // number.
  token = 0x5;
  EXPECT_EQ(db->GetNextToken(&FlashDeviceSpace, &token), EFI_NOT_FOUND);
  token = 0;
  // This space came only from the pcdspace line and has no tokens; the refusal is answered before
  // tokens are looked at.
  EXPECT_EQ(db->GetNextToken(&StorySpace, &token), EFI_UNSUPPORTED);
  EXPECT_TRUE(sim.Calls().empty()) << "nothing above reached the firmware:\n" << sim.CallLogText();

  // Another space is the firmware's business.
  EXPECT_EQ(db->Get32(&FirmwareSpace, 7), 0x77u);
  token = 0;
  EXPECT_EQ(db->GetNextToken(&FirmwareSpace, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 7u);
  EXPECT_EQ(sim.CallNames(), (std::vector<std::string>{"Pcd.Get32", "Pcd.GetNextToken"}));
  EXPECT_EQ(TheConfigDbShim.PassedCalls, 2u);
  // Four reads of story tokens, four calls on the absent token 0x99, three writes with one read
  // back, and five enumeration steps: 4 + 4 + 4 + 5 = 17. Refused calls count as served.
  EXPECT_EQ(TheConfigDbShim.ServedCalls, 17u);
}

TEST_F(ConfigDbShimTest, SelfCheckHoldsAndNoticesWhenTheFirmwaresDatabaseIsBack) {
  ASSERT_EQ(ConfigDbShimInstall(sim.BootServices()), EFI_SUCCESS);
  EXPECT_EQ(ConfigDbShimSelfCheck(sim.BootServices()), nullptr);
  EXPECT_EQ(TheConfigDbShim.ServedCalls + TheConfigDbShim.PassedCalls, 0u) << "counters start again";
  // Swaps in the other direction, with the shim's table as the old interface and the firmware's as
  // the new one, on the same handle.
  ASSERT_EQ(sim.BootServices()->ReinstallProtocolInterface(firmware.Handle(), &EFI_PCD_PROTOCOL_GUID,
                                                           &TheConfigDbShim.Table, firmware.Protocol()),
            EFI_SUCCESS);
  // The check compares the located pointer with the shim's table, so it fails here before a token
  // is read.
  EXPECT_STREQ(ConfigDbShimSelfCheck(sim.BootServices()), "notswapped");
}

TEST_F(ConfigDbShimTest, WithoutAFirmwareDatabaseNothingIsSwapped) {
  sim.UninstallProtocol(firmware.Handle(), EFI_PCD_PROTOCOL_GUID, firmware.Protocol());
  EXPECT_TRUE(EFI_ERROR(ConfigDbShimInstall(sim.BootServices())));
  // Still null from the reset in SetUp, because Install gives up before it stores anything.
  EXPECT_EQ(TheConfigDbShim.Firmware, nullptr);
}

}  // namespace
