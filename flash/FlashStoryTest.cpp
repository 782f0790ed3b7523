// Flash support through whole loads of the driver, as a platform without an
// SPI controller presents it: a catalogue with a JEDEC SPI part that is not
// there and the generic SFDP entry, an SPI flash access protocol answering
// its JEDEC ID and SFDP data, and the debug-code HOB. Checked from outside
// the driver: the POST code in CMOS, the debug code on the console and in
// its variable, the reads the protocol saw, the tokens of the database.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "diag/DebugCode.h"
#include "diag/SysT.h"
#include "flash/FlashDevice.h"
#include "flash/FlashTesting.h"
#include "hw/host/PciExpressWindow.h"
#include "services/ConfigDb.h"
#include "sim/Console.h"
#include "sim/FlashCatalog.h"
#include "sim/HobBuilder.h"
#include "sim/SpiFlash.h"
#include "sim/Testing.h"

namespace {

constexpr UINTN AbsentPartToken = 0x100;
constexpr UINT32 BiosTokenSentinel = 0x5A5A5A5A;

struct Boot {
  sim::VariableStore nvram;
  std::vector<sim::SpiFlashCall> spiCalls;
  uint8_t cmos73;
  std::u16string topRowEnd;
  std::optional<sim::Variable> debugCode;
  uint64_t lastToken;
  uint64_t biosToken;
};

// One boot of the platform with LastFlashDeviceToken holding remembered.
void BootOnce(UINT32 remembered, Boot *out) {
  sim::Simulator s;
  s.Variables() = out->nvram;
  simhw::PciExpressWindow pci;  // nothing at 0:31.5
  pci.MapAt(PciExpressBaseAddress);
  sim::PostCodePortModel port;
  sim::CmosModel cmos;
  cmos.bytes[0x73] = 0xA5;
  sim::PublishHobList(s, sim::HobListBuilder().DebugCodeHob().End());
  s.Console().SetModes({{80, 25}, {128, 40}}, 0);
  sim::ConfigDatabase &db = sim::AddConfigDatabase(s);
  db.Put32(BiosRegionTokenSpace, BiosRegionAddressToken, BiosTokenSentinel);
  db.Put64(BootScriptTokenSpace, BootScriptStateToken, 0).Put64(BootScriptTokenSpace, BootScriptSmmStateToken, 0);
  sim::PutLastFlashDeviceToken(db, remembered);
  sim::SpiBlock block;
  sim::PutFlashDevice(db, AbsentPartToken,
                      {sim::FlashConfigBytes(3, 0x001720C2, 0, 16, 4096), sim::SpiBlockBytes(block),
                       sim::TextBytes("Other vendor"), sim::TextBytes("Absent part")});
  sim::PutFlashDevice(db, SfdpDeviceToken,
                      {sim::FlashConfigBytes(3, SfdpDeviceId), sim::SpiBlockBytes(block), sim::TextBytes("Generic"),
                       sim::TextBytes("SFDP")});
  sim::SpiFlashAccessModel &spi = sim::InstallSpiFlashAccess(s);
  spi.jedecId = {0xEF, 0x40, 0x18};
  sim::SfdpLayout layout;
  layout.table = sim::BasicFlashTable(0xE5, 0x20, 0x07FFFFFF);
  spi.sfdp = sim::BuildSfdp(layout);

  ASSERT_EQ(sim::LoadDriverImage(s), EFI_SUCCESS);
  out->spiCalls = spi.calls;
  out->cmos73 = cmos.bytes[0x73];
  out->topRowEnd = s.Console().RowEnd(0, 15);
  out->debugCode.reset();
  if (const sim::Variable *v = s.Variables().Find(DebugCodeVariableName, DebugCodeVariableGuid)) out->debugCode = *v;
  out->lastToken = db.Value(FlashDeviceTokenSpace, LastFlashDeviceToken);
  out->biosToken = db.Value(BiosRegionTokenSpace, BiosRegionAddressToken);
  flashtest::KeepTraceHandle(s);
  EXPECT_TRUE(sim::DriverLeakedNothing(s));
  EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  out->nvram = s.NextBootVariables();
}

TEST(FlashStory, PartIdentifiedBySfdpThenRememberedAtTheNextBoot) {
  Boot first;
  BootOnce(0, &first);
  // The absent part's JEDEC ID, then the generic entry's SFDP header and table.
  ASSERT_EQ(first.spiCalls.size(), 3u);
  EXPECT_EQ(first.spiCalls[0].member, "ReadJedecId");
  EXPECT_EQ(first.spiCalls[0].count, 3u);
  EXPECT_EQ(first.spiCalls[1].member, "ReadSfdp");
  EXPECT_EQ(first.spiCalls[1].address, 0u);
  EXPECT_EQ(first.spiCalls[1].count, 16u);
  EXPECT_EQ(first.spiCalls[2].address, 0x30u);
  EXPECT_EQ(first.spiCalls[2].count, 36u);
  EXPECT_EQ(first.cmos73, 0x41);
  EXPECT_EQ(first.topRowEnd, u"Debug code = 41");
  ASSERT_TRUE(first.debugCode.has_value());
  EXPECT_EQ(first.debugCode->attributes, 6u);
  EXPECT_EQ(first.debugCode->data, std::vector<uint8_t>{0x11});
  EXPECT_EQ(first.lastToken, SfdpDeviceToken);
  EXPECT_EQ(first.biosToken, BiosTokenSentinel) << "no controller: nothing written";
  EXPECT_TRUE(first.nvram.NonVolatile().Find(DebugCodeVariableName, DebugCodeVariableGuid) == nullptr);

  // The next boot remembers the generic entry: only it is probed.
  Boot second;
  second.nvram = first.nvram;
  BootOnce(static_cast<UINT32>(first.lastToken), &second);
  ASSERT_EQ(second.spiCalls.size(), 2u);
  EXPECT_EQ(second.spiCalls[0].member, "ReadSfdp");
  EXPECT_EQ(second.spiCalls[1].member, "ReadSfdp");
  EXPECT_EQ(second.cmos73, 0x41);
  EXPECT_EQ(second.topRowEnd, u"Debug code = 41");
  EXPECT_EQ(second.lastToken, SfdpDeviceToken);
}

}  // namespace
