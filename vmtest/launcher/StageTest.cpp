// The stage that the launcher and the platform stand-in set for the driver,
// on the host against the simulator: the story's lines taken, what stood
// before noted, the HOB list copy with the story's HOBs, the channel, the
// configuration database and the TSC frequency table installed, and the
// result fields that both paths print.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bootalert/ManagementChannel.h"
#include "sim/ConfigDatabase.h"
#include "sim/HobBuilder.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"
#include "uefi/Hob.h"
#include "vmtest/launcher/HobListCopy.h"
#include "vmtest/launcher/RecordingChannel.h"
#include "vmtest/launcher/ResultText.h"
#include "vmtest/launcher/Stage.h"

namespace {

constexpr EFI_GUID FlashDeviceSpace = {0xCBDEF572, 0x719D, 0x426E, {0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2}};
constexpr EFI_GUID OtherHob = {0x5D1F3C2A, 0x0E6B, 0x4F7C, {0x9A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// The fields of a result line, by key (a repeated key's values joined by
// spaces).
std::map<std::string, std::string> Fields(const ResultText &Text) {
  std::map<std::string, std::string> Out;
  std::string Line(Text.Data, Text.Length);
  size_t Start = 0;
  while (Start <= Line.size()) {
    size_t End = Line.find(';', Start);
    if (End == std::string::npos) End = Line.size();
    std::string Field = Line.substr(Start, End - Start);
    size_t Equal = Field.find('=');
    if (Equal != std::string::npos) {
      std::string &Value = Out[Field.substr(0, Equal)];
      Value += (Value.empty() ? "" : " ") + Field.substr(Equal + 1);
    }
    Start = End + 1;
  }
  return Out;
}

// Each expected field, with its value; an empty value: the field is missing.
void ExpectFields(const std::map<std::string, std::string> &Actual,
                  const std::vector<std::pair<std::string, std::string>> &Expected) {
  for (const auto &[Key, Value] : Expected) {
    auto Found = Actual.find(Key);
    if (Value.empty()) {
      EXPECT_TRUE(Found == Actual.end()) << Key << " is there: " << Found->second;
    } else if (Found == Actual.end()) {
      ADD_FAILURE() << Key << " is missing";
    } else {
      EXPECT_EQ(Found->second, Value) << Key;
    }
  }
}

class StageTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    firmwareList = sim::PublishHobList(sim, sim::HobListBuilder().Guid(OtherHob, {1, 2, 3}).End());
    StoryConfigDefaults(&config);
  }
  void Story(const char *Text) { StoryConfigParse(&config, Text, std::strlen(Text)); }
  void Set() {
    StagePlant(sim.SystemTable(), &config, &stage);
    StageSetUp(sim.SystemTable(), &config, &stage);
  }
  std::map<std::string, std::string> Put() {
    ResultText *Text = &sim.Own<ResultText>();
    StagePut(Text, &config, &stage);
    return Fields(*Text);
  }
  std::map<std::string, std::string> Outcome() {
    ResultText *Text = &sim.Own<ResultText>();
    StagePutAfterDriver(Text, sim.SystemTable(), &config, &stage);
    return Fields(*Text);
  }
  // The GUID extension HOBs of the list the driver finds, in order.
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> GuidHobs() {
    std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> Out;
    const uint8_t *List = static_cast<const uint8_t *>(sim.FindConfigurationTable(EFI_HOB_LIST_GUID));
    for (size_t Offset = 0;;) {
      const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(List + Offset);
      if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
        EXPECT_EQ(reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List)->EfiEndOfHobList,
                  reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Header))
            << "the hand-off table points at the copy's end";
        return Out;
      }
      if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
        const auto *Hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header);
        Out.push_back({Hob->Name, std::vector<uint8_t>(List + Offset + sizeof(EFI_HOB_GUID_TYPE),
                                                       List + Offset + Header->HobLength)});
      }
      Offset += Header->HobLength;
    }
  }
  sim::ConfigDatabase &database = sim::AddConfigDatabase(sim);
  void *firmwareList = nullptr;
  StoryConfig config;
  StageResult stage;
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

TEST_F(StageTest, EveryPieceTheStoryAsksForIsInPlaceAndReported) {
  Story(
      "policy=1\ndebugcodehob=on\nchannel=on\nstatus=0x180\ntsctable=2000000000\nversion=B 1|Board 2|C 3\n"
      "pcd=CBDEF572-719D-426E-8A43-75AE913CFFB2,0x20000001,u32,0x12345678\n");
  ASSERT_EQ(config.UnknownKeys, 0u);
  Set();

  // The firmware's HOB first, then the policy HOB, then the debug-code HOB.
  auto Hobs = GuidHobs();
  ASSERT_EQ(Hobs.size(), 3u);
  EXPECT_TRUE(SameGuid(Hobs[0].first, OtherHob));
  EXPECT_TRUE(SameGuid(Hobs[1].first, StoryPolicyHobGuid));
  EXPECT_EQ(Hobs[1].second, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(SameGuid(Hobs[2].first, StoryDebugCodeHobGuid));
  EXPECT_TRUE(Hobs[2].second.empty()) << "the debug-code HOB carries no data";
  EXPECT_NE(sim.FindConfigurationTable(EFI_HOB_LIST_GUID), firmwareList) << "a copy, not the firmware's list";

  // The channel answers the story's status word.
  auto Handles = sim.HandlesWith(RecordingChannelGuid);
  ASSERT_EQ(Handles.size(), 1u);
  auto *Channel = static_cast<MANAGEMENT_CHANNEL_PROTOCOL *>(sim.ProtocolOn(Handles[0], RecordingChannelGuid));
  UINT32 Word = 0;
  EXPECT_EQ(Channel->GetStatus(&Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0x180u);

  // The database is the stage's and serves the story's token.
  VOID *Found = nullptr;
  ASSERT_EQ(sim.BootServices()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &TheConfigDbShim.Table);
  EXPECT_EQ(((EFI_PCD_PROTOCOL *)Found)->Get32(&FlashDeviceSpace, 0x20000001), 0x12345678u);
  // The flash map's address, served to the driver in its token.
  ASSERT_NE(TheVersionFlash.Map, nullptr);
  EXPECT_EQ(((EFI_PCD_PROTOCOL *)Found)->Get64(&FlashMapSpaceGuid, FlashMapAddressToken), (UINT64)TheVersionFlash.Map);
  char MapText[17];
  std::snprintf(MapText, sizeof(MapText), "%016llX", (unsigned long long)(UINTN)TheVersionFlash.Map);
  // The map and its region stay for the driver; the platform never frees them.
  sim.MarkTestOwned(TheVersionFlash.Map);
  sim.MarkTestOwned(TheVersionFlash.Region);

  const auto *Table = static_cast<const UINT64 *>(sim.FindConfigurationTable(StageTscFrequencyGuid));
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(*Table, 2000000000u);

  ExpectFields(Put(), {
                          {"policy", "01"},
                          {"debugcodehob", "on"},
                          {"channel", "on"},
                          {"status", "00000180"},
                          {"plant", ""},
                          {"cfgbefore", "absent"},
                          {"listbefore", "absent"},
                          {"tscbefore", "absent"},
                          {"hob", "0000000000000000"},
                          {"hobcount", "2"},  // the hand-off table and the firmware's GUID HOB
                          {"chaninst", "0000000000000000"},
                          {"pcdrefused", "0"},
                          {"pcdswap", "0000000000000000"},
                          {"pcdcheck", "ok"},
                          {"tsctabinst", "0000000000000000"},
                          {"hashbefore", "0"},
                          {"vflash", "0000000000000000"},
                          {"vmap", MapText},
                      });

  // The driver writes the token; the end of the line shows it.
  ((EFI_PCD_PROTOCOL *)Found)->Set32(&FlashDeviceSpace, 0x20000001, 0x41);
  ExpectFields(Outcome(),
               {
                   {"tscpub", "2000000000"},
                   {"tscsame", "1"},
                   {"hobpolicy", "01"},
                   {"hobdebug", "1"},
                   {"hashcalls", "0:0:0"},  // the driver did not run here
                   {"pcdcalls", "3:0"},     // the reads and the write above, counted after the stage's own check
                   {"pcdval", "20000001:0000000000000041 30000017:" + std::string(MapText)},
               });
}

TEST_F(StageTest, WhatTheStoryLeavesOutStaysOutAndWhatStoodBeforeIsNoted) {
  // A TSC table and a record there before the stage.
  UINT64 *Earlier = static_cast<UINT64 *>(sim.TestAllocatePool(sizeof(UINT64)));
  *Earlier = 1500000000;
  sim.InstallConfigurationTable(StageTscFrequencyGuid, Earlier);
  Story("policy=none\ndebugcodehob=off\nchannel=off\nplant=0203\nplantattr=3\n");
  ASSERT_EQ(config.UnknownKeys, 0u);
  Set();

  EXPECT_TRUE(GuidHobs().size() == 1 && SameGuid(GuidHobs()[0].first, OtherHob)) << "only the firmware's HOB";
  EXPECT_TRUE(sim.HandlesWith(RecordingChannelGuid).empty());
  EXPECT_EQ(sim.FindConfigurationTable(StageTscFrequencyGuid), Earlier);

  ExpectFields(Put(), {
                          {"policy", "none"},
                          {"debugcodehob", "off"},
                          {"plant", "0000000000000000"},
                          {"cfgbefore", "00000003:2:0203"},  // the planted record, as the driver will find it
                          {"tscbefore", "1500000000"},
                          {"chaninst", ""},
                          {"tsctabinst", ""},
                          {"vflash", ""},
                      });

  ExpectFields(Outcome(), {
                              {"tscpub", "1500000000"},
                              {"tscsame", "0"},  // the table is not the stage's
                              {"hobpolicy", "absent"},
                              {"hobdebug", "0"},
                              {"pcdval", ""},
                          });
}

// Another driver's ManagementChannelProtocol: what reached it.
struct PlatformChannelFixture {
  static inline std::vector<std::vector<uint8_t>> Sent;
  static inline unsigned StatusCalls = 0;
  static EFI_STATUS EFIAPI Send(UINTN, UINT8 *Message, UINT32 Length, UINT8, UINT8) {
    Sent.emplace_back(Message, Message + Length);
    return EFI_DEVICE_ERROR;
  }
  static EFI_STATUS EFIAPI GetStatus(UINT32 *Word) {
    StatusCalls++;
    *Word = 0x00C10008;
    return EFI_SUCCESS;
  }
  MANAGEMENT_CHANNEL_PROTOCOL Interface = {nullptr, nullptr, Send, nullptr, nullptr, nullptr, nullptr, GetStatus};
  PlatformChannelFixture() {
    Sent.clear();
    StatusCalls = 0;
  }
};

// The tap in front of another driver's channel, installed before the stage
// or after it: every module finds the tap, each call is recorded and passed on.
void ExpectTapInFront(sim::Simulator &Sim, PlatformChannelFixture &Platform) {
  ASSERT_EQ(Sim.HandlesWith(RecordingChannelGuid).size(), 2u) << "both channels installed";
  MANAGEMENT_CHANNEL_PROTOCOL *Found = nullptr;
  ASSERT_EQ(Sim.SystemTable()->BootServices->LocateProtocol(&RecordingChannelGuid, nullptr, (VOID **)&Found),
            EFI_SUCCESS);
  ASSERT_NE(Found, &Platform.Interface);
  UINT32 Word = 0;
  EXPECT_EQ(Found->GetStatus(&Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0x00C10008u) << "the platform's word, not the story's";
  UINT8 Message[18] = {0x04, 0x10, 0x16};
  EXPECT_EQ(Found->Send(0, Message, 18, 1, 2), EFI_DEVICE_ERROR) << "the platform's answer";
  EXPECT_EQ(PlatformChannelFixture::StatusCalls, 1u);
  ASSERT_EQ(PlatformChannelFixture::Sent.size(), 1u);
  EXPECT_EQ(PlatformChannelFixture::Sent[0], std::vector<uint8_t>(Message, Message + 18));
  EXPECT_EQ(TheChannelRecord.SendCount, 1u);
  EXPECT_EQ(std::string(TheChannelRecord.CallLog, TheChannelRecord.CallLogLength), "83");
  EXPECT_EQ(TheChannelRecord.Forwarded, 2u);
  EXPECT_EQ(TheChannelRecord.LastForwardStatus, EFI_DEVICE_ERROR);
}

TEST_F(StageTest, TapGoesInFrontOfAPlatformChannelInstalledBefore) {
  PlatformChannelFixture Platform;
  TheChannelRecord = ChannelRecord{};
  Story("channel=tap\nstatus=0x180\n");
  ASSERT_EQ(config.UnknownKeys, 0u);
  ASSERT_TRUE(config.ChannelForward);
  sim.InstallProtocol(nullptr, RecordingChannelGuid, &Platform.Interface);
  Set();
  ExpectTapInFront(sim, Platform);
}

TEST_F(StageTest, TapFindsAPlatformChannelInstalledAfterIt) {
  PlatformChannelFixture Platform;
  TheChannelRecord = ChannelRecord{};
  Story("channel=tap\nstatus=0x180\n");
  Set();
  sim.InstallProtocol(nullptr, RecordingChannelGuid, &Platform.Interface);
  ExpectTapInFront(sim, Platform);
}

TEST_F(StageTest, TapWithoutAPlatformChannelAnswersTheStorysWord) {
  TheChannelRecord = ChannelRecord{};
  Story("channel=tap\nstatus=0x200\n");
  Set();
  auto Handles = sim.HandlesWith(RecordingChannelGuid);
  ASSERT_EQ(Handles.size(), 1u);
  auto *Channel = static_cast<MANAGEMENT_CHANNEL_PROTOCOL *>(sim.ProtocolOn(Handles[0], RecordingChannelGuid));
  UINT32 Word = 0;
  EXPECT_EQ(Channel->GetStatus(&Word), EFI_SUCCESS);
  EXPECT_EQ(Word, 0x200u);
  EXPECT_EQ(TheChannelRecord.Forwarded, 0u);
  ExpectFields(Put(), {{"channel", "tap"}, {"chaninst", "0000000000000000"}});
}

TEST_F(StageTest, ReporterRequestLinesAreReadWithinTheirBounds) {
  // Four requests at most, each of two to 40 bytes in whole hexadecimal bytes.
  Story("kcs=1801\nkcs=18\nkcs=180\nkcs=2844000002\nkcs=1801\nkcs=1801\nkcs=1801\nchansend=041016\n");
  EXPECT_EQ(config.KcsRequestCount, 4u);
  EXPECT_EQ(config.UnknownKeys, 3u) << "one byte, an odd digit count, a fifth request";
  EXPECT_EQ(config.KcsRequestSizes[1], 5u);
  EXPECT_EQ(config.KcsRequests[1][4], 0x02);
  EXPECT_EQ(config.ChannelSendSize, 3u);
  Story(std::string("kcs=" + std::string(82, 'A') + "\n").c_str());
  EXPECT_EQ(config.UnknownKeys, 4u) << "41 bytes do not fit";
}

// "STATUS-ADDRESS" as the stage prints an interface.
std::string InterfaceText(EFI_STATUS Status, const void *Interface) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%016llX-%016llX", (unsigned long long)Status,
                (unsigned long long)(UINTN)Interface);
  return Text;
}

TEST_F(StageTest, TheStageDatabaseTakesTheFirmwaresPlaceAndTheLineShowsBoth) {
  Story("pcd=CBDEF572-719D-426E-8A43-75AE913CFFB2,0x20000001,u32,0x5\n");
  Set();
  auto Before = InterfaceText(EFI_SUCCESS, database.Protocol());
  ExpectFields(Put(), {{"pcddb", "stage"}, {"pcdswap", "0000000000000000"}, {"pcdcheck", "ok"}});
  ExpectFields(Outcome(),
               {{"pcdiface", Before + ":" + InterfaceText(EFI_SUCCESS, &TheConfigDbShim.Table)}, {"fwdbtok", ""}});
}

TEST_F(StageTest, WithTheFirmwaresDatabaseNothingIsSwappedOrServed) {
  constexpr EFI_GUID BootScriptSpace = {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
  database.Put64(BootScriptSpace, 0x30005, 7);
  Story(
      "configdb=firmware\npcd=CBDEF572-719D-426E-8A43-75AE913CFFB2,0x20000001,u32,0x5\n"
      "pcdspace=0B5E1D7A-3C2F-4E91-A6D8-52F07C9B13E4\n");
  ASSERT_EQ(config.UnknownKeys, 0u);
  EXPECT_TRUE(config.FirmwareConfigDb);
  Set();

  VOID *Found = nullptr;
  ASSERT_EQ(sim.BootServices()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, database.Protocol()) << "the firmware's own database stays";
  EXPECT_EQ(TheConfigDbShim.Firmware, nullptr) << "the stage's database was never built";
  ExpectFields(Put(), {{"pcddb", "firmware"},
                       {"pcdrefused", "2"},  // the story's token and space: nothing serves them
                       {"pcdswap", "8000000000000013"},
                       {"pcdcheck", ""}});
  auto Db = InterfaceText(EFI_SUCCESS, database.Protocol());
  // The boot script tokens asked through GetNextToken only: neither is held
  // (the number comes back as it was), and 0 answers the space's first token.
  ExpectFields(Outcome(), {{"pcdiface", Db + ":" + Db},
                           {"fwdbtok",
                            "00030000:800000000000000E:00030000 00030001:800000000000000E:00030001 "
                            "00000000:0000000000000000:00030005"},
                           {"pcdcalls", ""},
                           {"pcdval", ""}});
}

TEST_F(StageTest, ConfigDbTakesOnlyStageOrFirmware) {
  Story("configdb=shim\n");
  EXPECT_EQ(config.UnknownKeys, 1u);
  EXPECT_FALSE(config.FirmwareConfigDb);
}

TEST_F(StageTest, BadDebugHobValueIsReportedAsUnknown) {
  Story("debugcodehob=yes\n");
  EXPECT_EQ(config.UnknownKeys, 1u);
  EXPECT_FALSE(config.DebugCodeHob);
}

}  // namespace
