// The SPI controller's region map: the BIOS region address from the flash
// descriptor, the region table, an absent controller left alone, the flash
// window marked for runtime use, the protocol lookup in each phase, and the
// pointer registrations.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/FlashTesting.h"
#include "flash/SpiRegionMap.h"
#include "services/PointerConversion.h"
#include "services/SmmAwareness.h"
#include "sim/DxeServices.h"
#include "sim/PointerConversion.h"
#include "sim/Smm.h"
#include "sim/SpiFlash.h"

namespace {

using flashtest::Descriptor;
using flashtest::SpiBar;
using simhw::Access;
using simhw::Space;

constexpr uint64_t Regs = SpiBar;  // the register window: BAR 0 with its low 12 bits cleared
// The address of BAR 0 in PCI Express configuration space: 0x8000 bytes for each device and 0x1000
// for each function, so 0:31.5 starts at 0xFD000 and the register at 0x10 lies at 0xFD010.
constexpr uint64_t BarAddress = PciExpressBaseAddress + 31 * 0x8000 + 5 * 0x1000 + 0x10;

uint64_t BiosRegionToken(const sim::ConfigDatabase &db) {
  return db.Value(BiosRegionTokenSpace, BiosRegionAddressToken);
}

class SpiRegionMapTest : public flashtest::FlashTest {
 protected:
  // Counts both widths. Together with a count of 1 for the 32-bit call alone, a total of 1 rules
  // out an additional 64-bit write.
  size_t PcdWrites() const { return sim.CountCalls("Pcd.Set32") + sim.CountCalls("Pcd.Set64"); }
};

// --- The BIOS region address ------------------------------------------------------

TEST_F(SpiRegionMapTest, BiosRegionAddressFromComponentsAndBiosBase) {
  struct Case {
    const char *name;
    uint32_t mapWord;                      // 16-bit read: count code in bits 9-8
    // The model can answer the two reads differently, which shows which code is taken from which
    // read.
    std::vector<uint32_t> componentReads;  // first read bits 3-0, second read bits 7-4
    uint32_t biosRegister;                 // offset 0x58, bits 14-0
    uint8_t countCode;
    uint64_t biosBase;
    uint64_t address;
  };
  // With {0xF3, 0x5E} the first read gives code 3 (4 MiB) and the second code 5 (16 MiB), so the
  // address is 4 GiB - 20 MiB = 0xFEC00000. With count code 2 and {0x44, 0x44} one 8 MiB component
  // counts, and 0xFF800000 + 0x300000 = 0xFFB00000. With code 13 the size is 0, and the address
  // ends up above 4 GiB.
  const Case cases[] = {
      {"one component of 16 MiB, BIOS at 0x500000", 0x0000, {0x05, 0x05}, 0x00000500, 0, 0x500000, 0xFF500000},
      {"two components of 8 MiB, BIOS at 0x300000", 0x0100, {0x44, 0x44}, 0x00000300, 1, 0x300000, 0xFF300000},
      {"count code 2: the second component counts as absent", 0x0200, {0x44, 0x44}, 0x300, 2, 0x300000, 0xFFB00000},
      {"count code 3: the second component counts as absent", 0x0300, {0x44, 0x44}, 0x300, 3, 0x300000, 0xFFB00000},
      {"only bits 9-8 of the map word", 0xFDFF, {0x33, 0x33}, 0x0, 1, 0, 0xFF800000},
      {"bits 3-0 of the first read, bits 7-4 of the second", 0x0100, {0xF3, 0x5E}, 0x0, 1, 0, 0xFEC00000},
      {"the second code does not count for one component", 0x0000, {0x06, 0xF0}, 0x0, 0, 0, 0xFE000000},
      {"bits 14-0 of the BIOS register", 0x0000, {0x05, 0x05}, 0xFFFF8123, 0, 0x123000, 0xFF123000},
      // 512 KiB << 13 leaves 32 bits: the component counts as 0 bytes.
      {"density code 13 shifts out of 32 bits", 0x0000, {0x0D, 0x0D}, 0x10, 0, 0x10000, 0x100010000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The driver's state is global and would carry over from the case before, so each pass starts
    // from a reset state with the service tables attached again.
    sim::ResetDriverState();
    sim::AttachServiceTables(sim);
    sim::SpiControllerModel spi(window, SpiBar);
    flashtest::Script(spi, Descriptor{c.mapWord, c.componentReads, {0, 0}});
    // The BIOS register at 0x58 is the register of region 1 (0x54 + 4), so the model keeps one
    // value for both uses.
    spi.regions[1] = c.biosRegister;
    EXPECT_EQ(SpiRegionMapStartup(), EFI_SUCCESS);
    EXPECT_EQ(SpiRegionMap.SpiRegisterBase, Regs);
    EXPECT_EQ(SpiRegionMap.ComponentCountCode, c.countCode);
    EXPECT_EQ(SpiRegionMap.BiosRegionBase, c.biosBase);
    EXPECT_EQ(SpiRegionMap.BiosRegionAddress, c.address);
    // The configuration value gets the low 32 bits, through one 32-bit write.
    EXPECT_EQ(BiosRegionToken(db), c.address & 0xFFFFFFFF);
    // The call is matched by token space and token number, so a write to some other configuration
    // value would not be taken for this one.
    EXPECT_EQ(sim.CountCalls("Pcd.Set32", "FFD4675E-FF47-46D9-AC24-8B331F937737 0x101026"), 1u);
    EXPECT_EQ(PcdWrites(), 1u);
    // The simulator is shared by all cases here. Without this the counts of 1 would fail from the
    // second case on.
    sim.ClearCalls();
  }
}

// A database without the BIOS region token (here: without its space, and
// answering garbage for it): the address is worked out and the region table
// filled as ever, and nothing is written.
TEST_F(SpiRegionMapTest, WithoutTheBiosRegionTokenNothingIsWritten) {
  db.AnswerLikeFirmware().Forget(BiosRegionTokenSpace);
  sim::SpiControllerModel spi(window, SpiBar);
  flashtest::Script(spi, Descriptor{0x0100, {0x44, 0x44}, {0, 0}});
  spi.regions[1] = 0x00000300;
  EXPECT_EQ(SpiRegionMapStartup(), EFI_SUCCESS);
  EXPECT_EQ(SpiRegionMap.BiosRegionAddress, 0xFF300000u);
  EXPECT_NE(SpiRegionMap.FlashRegionTable[0], FlashRegionTableEnd);
  EXPECT_EQ(PcdWrites(), 0u);
  EXPECT_EQ(sim.CountCalls("Pcd.GetNextToken"), 1u) << "the space asked about once";
}

TEST_F(SpiRegionMapTest, DescriptorRegionFromTwoReadsOfTheRegionWord) {
  sim::SpiControllerModel spi(window, SpiBar);
  // Base from bits 14-0 of the first read, limit from bits 30-16 of the second.
  flashtest::Script(spi, Descriptor{0, {5, 5}, {0xFFFF8003, 0x80127FFF}});
  SpiRegionMapStartup();
  // The first read holds 0x8003 in its low half, and without bit 15 that is 3 blocks. The upper
  // half of the second, 0x8012, likewise gives 0x12. The halves that must be ignored are filled
  // with 0xFFFF and 0x7FFF, so using one of them gives a plainly different result.
  EXPECT_EQ(SpiRegionMap.DescriptorRegionBase, 0x3000u);
  EXPECT_EQ(SpiRegionMap.DescriptorRegionLimit, 0x12000u);
}

// The whole register conversation, access by access: the BAR, the index
// register rewritten three times with its other bits kept, the data register
// read at 16 and 32 bits, then the BIOS, permission and region registers.
TEST_F(SpiRegionMapTest, RegisterAccessesInOrderWithTheExactIndexValues) {
  struct Case {
    const char *name;
    uint32_t indexBefore;
    // The full values that reach the index register, kept bits included, in the order map word,
    // component word, region word.
    uint32_t writes[3];
  };
  // For 0xA5A5A5A5 the kept bits are 0xA5A58001. Adding 0x4, 0x1000 and 0x00FF2020 in turn gives
  // the three values listed. Each new selection also clears the one before it, which is why the
  // second value has no 0x4 left.
  const Case cases[] = {
      {"index register 0", 0x00000000, {0x00000004, 0x00001000, 0x00FF2020}},
      // Bits 31-15 and 1-0 stay; bits 23-16 of the last write are set anyway.
      {"index register with other bits set", 0xA5A5A5A5, {0xA5A58005, 0xA5A59001, 0xA5FFA021}},
      {"all ones", 0xFFFFFFFF, {0xFFFF8007, 0xFFFF9003, 0xFFFFA023}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ResetDriverState();
    sim::AttachServiceTables(sim);
    // The log is shared by all hardware accesses, so the ones of the case before must go before
    // this sequence is recorded.
    simhw::ClearLog();
    sim::SpiControllerModel spi(window, SpiBar | 0x4);  // a 64-bit BAR's type bits are cleared too
    spi.index = c.indexBefore;
    // Each pair of reads gets two different values, so a swapped or merged pair of reads would
    // show up in the log.
    flashtest::Script(spi, Descriptor{0x0100, {0x22, 0x33}, {0x11, 0x220000}});
    spi.regions[1] = 0x00010001;
    SpiRegionMapStartup();
    EXPECT_EQ(spi.indexWrites, std::vector<uint32_t>(std::begin(c.writes), std::end(c.writes)));

    const uint32_t w0 = c.writes[0], w1 = c.writes[1], w2 = c.writes[2];
    // An index change is a read followed by a write, and from the second change on the value read
    // is the one written last. The map word is the one read of 2 bytes; all the others are 4 bytes
    // wide.
    std::vector<Access> expected = {
        {Space::Mmio, false, BarAddress, 4, SpiBar | 0x4}, {Space::Mmio, false, Regs + 0xB4, 4, c.indexBefore},
        {Space::Mmio, true, Regs + 0xB4, 4, w0},           {Space::Mmio, false, Regs + 0xB8, 2, 0x0100},
        {Space::Mmio, false, Regs + 0xB4, 4, w0},          {Space::Mmio, true, Regs + 0xB4, 4, w1},
        {Space::Mmio, false, Regs + 0xB8, 4, 0x22},        {Space::Mmio, false, Regs + 0xB8, 4, 0x33},
        {Space::Mmio, false, Regs + 0xB4, 4, w1},          {Space::Mmio, true, Regs + 0xB4, 4, w2},
        {Space::Mmio, false, Regs + 0xB8, 4, 0x11},        {Space::Mmio, false, Regs + 0xB8, 4, 0x220000},
        {Space::Mmio, false, Regs + 0x58, 4, 0x00010001},  {Space::Mmio, false, Regs + 0x50, 4, 0},
    };
    // All six registers are read, region 5 included although its record comes from the descriptor.
    // The register of region 1 is therefore read twice in all, once before as the BIOS register.
    for (uint32_t i = 0; i < 6; i++) {
      expected.push_back({Space::Mmio, false, Regs + 0x54 + 4 * i, 4, spi.regions[i]});
    }
    std::vector<Access> seen;
    // Accesses in other spaces are left out, because the expected list covers memory-mapped ones
    // alone.
    for (const Access &a : simhw::Log()) {
      if (a.space == Space::Mmio) seen.push_back(a);
    }
    EXPECT_EQ(seen, expected);
    // The data register answered the selected words.
    ASSERT_EQ(spi.dataReads.size(), 5u);
    // Reads 1 and 2 belong to the component word, 3 and 4 to the region word. The first read of
    // each pair is looked at, since no index write comes between the two.
    EXPECT_EQ(spi.dataReads[0].section, 0u);
    EXPECT_EQ(spi.dataReads[0].word, 1u);
    EXPECT_EQ(spi.dataReads[1].section, 1u);
    EXPECT_EQ(spi.dataReads[1].word, 0u);
    EXPECT_EQ(spi.dataReads[3].section, 2u);
    EXPECT_EQ(spi.dataReads[3].word, 8u);
  }
}

// --- The region table --------------------------------------------------------------

struct Record {
  // These fields are not packed. TableOf places them at the byte offsets 0, 1, 5 and 9 of a
  // 10-byte record.
  uint8_t region;
  uint32_t base;
  uint32_t size;
  uint8_t access;
};

// Builds the expected table independently of the driver's own record type. Bytes after the closing
// one stay 0, so comparing the whole table also catches anything written behind the end.
std::vector<uint8_t> TableOf(const std::vector<Record> &records) {
  std::vector<uint8_t> table(FlashRegionTableSize, 0);
  size_t at = 0;
  for (const Record &r : records) {
    table[at] = r.region;
    std::memcpy(&table[at + 1], &r.base, 4);
    std::memcpy(&table[at + 5], &r.size, 4);
    table[at + 9] = r.access;
    at += 10;
  }
  // For an empty list this is byte 0, the form the table takes when no controller is present.
  table[at] = 0xFF;
  return table;
}

constexpr uint32_t Unused = 0x00000001;  // base 1, limit 0

TEST_F(SpiRegionMapTest, RegionTableFromTheRegionRegisters) {
  struct Case {
    const char *name;
    uint32_t permissions;
    uint32_t regions[6];
    // Each is the whole value returned by one read of the region word, so a limit stands in the
    // upper half: 0x00030000 means 3 blocks, or 0x3000.
    uint32_t descriptorBase, descriptorLimit;  // region word reads: bits 14-0, then bits 30-16
    std::vector<Record> records;
  };
  // In the first case 0x1F1F grants regions 0 to 4 both reading and writing, and 0x02FF0003 gives
  // base 0x3000 and (0x2FF - 3 + 1) blocks = 0x2FD000 bytes. In the last, 0xE001E000 loses its top
  // three bits in each half, leaving base 0 and limit 1, so 0x2000 bytes.
  const Case cases[] = {
      {"all six in use",
       0x00001F1F,
       {0x00020000, 0x07FF0300, 0x02FF0003, 0x00100010, 0x1FFF1000, 0x00000000},
       0x0,
       0x0,
       {{0, 0x0, 0x3000, 1},
        {1, 0x300000, 0x500000, 1},
        {2, 0x3000, 0x2FD000, 1},
        {3, 0x10000, 0x1000, 1},
        {4, 0x1000000, 0x1000000, 1},
        {5, 0x0, 0x0, 1}}},
      {"region 0 with base and limit 0: Base 0, Size 4096",
       0x0,
       {0x0, Unused, Unused, Unused, Unused, 0x0},
       0,
       0,
       {{0, 0x0, 0x1000, 0}, {5, 0x0, 0x0, 1}}},
      // An unused region writes no record: the next ones move up.
      {"records move up past an unused region",
       0x0000FFFF,
       {0x00000000, Unused, 0x00050004, 0x01000100, Unused, 0x0},
       0x2,
       0x00030000,
       {{0, 0x0, 0x1000, 1}, {2, 0x4000, 0x2000, 1}, {3, 0x100000, 0x1000, 1}, {5, 0x2000, 0x3000, 1}}},
      {"region 5 is written even when its register marks it unused",
       0xFFFFFFFF,
       {Unused, Unused, Unused, Unused, Unused, Unused},
       0x7FFF,
       0x7FFF0000,
       {{5, 0x7FFF000, 0x7FFF000, 1}}},
      // Bits 0-4 read and 8-12 write; 16-19 and 24-27 grant regions 1 to 3 only.
      {"read and write grants",
       0x1913160D,
       {0x0, 0x00010001, 0x00020002, 0x00030003, 0x00040004, 0x0},
       0,
       0,
       {{0, 0x0, 0x1000, 0},     // read (bit 0), no write (bit 8 clear); bits 16 and 24 are not its grants
        {1, 0x1000, 0x1000, 1},  // write bit 9, read through bit 17
        {2, 0x2000, 0x1000, 1},  // read bit 2, write bit 10
        {3, 0x3000, 0x1000, 1},  // read bit 3, write through bit 27
        {4, 0x4000, 0x1000, 0},  // write bit 12, no read (bit 20 is not its grant)
        {5, 0x0, 0x0, 1}}},
      {"only 13 bits each of base and limit",
       0x0,
       {0xE001E000, Unused, Unused, Unused, Unused, 0x0},
       0,
       0,
       {{0, 0x0, 0x2000, 0}, {5, 0x0, 0x0, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ResetDriverState();
    sim::AttachServiceTables(sim);
    sim::SpiControllerModel spi(window, SpiBar);
    flashtest::Script(spi, Descriptor{0, {5, 5}, {c.descriptorBase, c.descriptorLimit}});
    spi.permissions = c.permissions;
    std::memcpy(spi.regions, c.regions, sizeof(spi.regions));
    SpiRegionMapStartup();
    std::vector<uint8_t> table(SpiRegionMap.FlashRegionTable, SpiRegionMap.FlashRegionTable + FlashRegionTableSize);
    // All 70 bytes are compared, which checks the records, how they move up, the closing byte and
    // the zeros after it at once.
    EXPECT_EQ(table, TableOf(c.records));
  }
}

// --- An absent controller ------------------------------------------------------------

TEST_F(SpiRegionMapTest, AbsentControllerIsNotTouched) {
  struct Case {
    const char *name;
    bool function;  // 0:31.5 present
    uint32_t bar0;
  };
  // The first and the last case both read as all ones, once because no function answers and once
  // because the BAR itself holds that value. The third has bits set, but none of them belong to
  // the address.
  const Case cases[] = {
      {"no function: BAR 0 reads all ones", false, 0},
      {"BAR 0 of 0", true, 0x00000000},
      {"BAR 0 with only its low 12 bits", true, 0x00000FFF},
      {"BAR 0 of all ones", true, 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;  // a machine of its own, with its own hardware
    sim::AttachServiceTables(s);
    simhw::PciExpressWindow pci;
    pci.MapAt(PciExpressBaseAddress);
    sim::ConfigDatabase &config = sim::AddConfigDatabase(s);
    // The configuration value exists beforehand, so the count of 0 writes below means the driver
    // did not try, and not that there was nowhere to write.
    config.Put32(BiosRegionTokenSpace, BiosRegionAddressToken, 0);
    // What lies where an all-ones BAR points: on q35 the firmware's own flash.
    simhw::RegisterFile below4GiB(0x1000, 0xFF);
    // 0xFFFFF000 is an all-ones BAR with its low 12 bits cleared. With a register file mapped
    // there, a stray access to the controller would succeed and appear in the log.
    simhw::MapMmio(0xFFFFF000, 0x1000, &below4GiB);
    sim::DxeServicesModel &dxe = sim::PublishDxeServices(s);
    // The range may be given the runtime attribute but does not have it yet, so the later change
    // is a real one.
    dxe.AddMemorySpace(FlashWindowBase, FlashWindowSize, EfiGcdMemoryTypeMemoryMappedIo,
                       EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC);
    DxeServicesStartup();
    s.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
    sim::PointerConversionModel &conversion = sim::InstallPointerConversion(s);
    PointerConversionStartup(s.ImageHandle(), s.SystemTable());
    sim::SpiFlashAccessModel &flash = sim::InstallSpiFlashAccess(s);
    // Declared outside the condition so that the controller model, when there is one, lives until
    // the end of the pass. Without it the configuration read finds no function and returns all
    // ones.
    std::unique_ptr<sim::SpiControllerModel> spi;
    if (c.function) spi = std::make_unique<sim::SpiControllerModel>(pci, c.bar0);
    // The set-up has made calls and possibly hardware accesses of its own. Both records start
    // empty here, so what follows is due to SpiRegionMapStartup alone.
    s.ClearCalls();
    simhw::ClearLog();

    EXPECT_EQ(SpiRegionMapStartup(), EFI_SUCCESS);
    // One access in all: the BAR.
    ASSERT_EQ(simhw::Log().size(), 1u);
    EXPECT_EQ(simhw::Log()[0], (Access{Space::Mmio, false, BarAddress, 4, c.function ? c.bar0 : 0xFFFFFFFFu}));
    EXPECT_EQ(SpiRegionMap.SpiRegisterBase, 0u);
    EXPECT_EQ(SpiRegionMap.BiosRegionAddress, 0u);
    EXPECT_EQ(s.CountCalls("Pcd.Set32") + s.CountCalls("Pcd.Set64"), 0u) << "no BIOS region address is published";
    std::vector<uint8_t> table(SpiRegionMap.FlashRegionTable, SpiRegionMap.FlashRegionTable + FlashRegionTableSize);
    EXPECT_EQ(table, TableOf({}));
    // The rest happens as with a controller.
    EXPECT_EQ(s.CountCalls("DxeServices.SetMemorySpaceAttributes"), 1u);
    EXPECT_EQ(SpiRegionMap.SpiFlashAccess, flash.Protocol());
    EXPECT_EQ(conversion.registered.size(), 4u);  // the protocol pointer and the three of the map
    // Withdraws the three pointers of the map before PointerConversionShutdown, and both come
    // before the leak check, which would otherwise find their registrations.
    SpiRegionMapShutdown();
    PointerConversionShutdown(s.ImageHandle(), s.SystemTable());
    EXPECT_TRUE(sim::DriverLeakedNothing(s));
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
  }
  // The simulator of the last pass no longer exists, so the fixture's own one is made current
  // again.
  sim.MakeCurrent();
}

// --- Runtime access: the window and the protocol --------------------------------------

TEST_F(SpiRegionMapTest, FlashWindowMarkedForRuntimeUse) {
  sim::DxeServicesModel &dxe = sim::PublishDxeServices(sim);
  // The range is twice the size of the window, which takes up its upper half from 0xFF000000.
  // Marking the window thus has to split the range.
  dxe.AddMemorySpace(0xFE000000, 0x2000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME,
                     EFI_MEMORY_UC);
  DxeServicesStartup();
  SpiRegionMapStartup();  // no controller
  // The order matters: the present attributes are read first and passed back with the runtime bit
  // added, which keeps EFI_MEMORY_UC.
  ASSERT_EQ(dxe.calls.size(), 2u);
  EXPECT_EQ(dxe.calls[0].member, "GetMemorySpaceDescriptor");
  EXPECT_EQ(dxe.calls[0].base, 0xFF000000u);
  EXPECT_EQ(dxe.calls[1].member, "SetMemorySpaceAttributes");
  EXPECT_EQ(dxe.calls[1].base, 0xFF000000u);
  EXPECT_EQ(dxe.calls[1].length, 0x1000000u);
  EXPECT_EQ(dxe.calls[1].attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(dxe.calls[1].status, EFI_SUCCESS);
  // Only the window changed; the range it was carved from keeps its attributes.
  EXPECT_EQ(dxe.Find(0xFF000000)->Attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  // The last byte of the window and, on the next line, the last byte below it. Together they show
  // that the change ends exactly at the window's edge.
  EXPECT_EQ(dxe.Find(0xFFFFFFFF)->Attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(dxe.Find(0xFEFFFFFF)->Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(SpiRegionMap.FlashWindowBase, FlashWindowBase);
  EXPECT_EQ(SpiRegionMap.FlashWindowSize, FlashWindowSize);
}

TEST_F(SpiRegionMapTest, WindowChangeSkippedOrRefusedChangesNothingElse) {
  struct Case {
    const char *name;
    bool table;
    const char *failing;  // a DXE service failing once
    // 0 where the change is not attempted, 1 where it is attempted and refused.
    size_t setCalls;
  };
  // In all three cases the protocol must still be found and the status must be EFI_SUCCESS,
  // because the result of the window change does not reach the caller.
  const Case cases[] = {
      {"no DXE services table", false, nullptr, 0},
      {"no descriptor for the window", true, "GetMemorySpaceDescriptor", 0},
      {"the attribute change refused", true, "SetMemorySpaceAttributes", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s;
    sim::AttachServiceTables(s);
    sim::SpiFlashAccessModel &flash = sim::InstallSpiFlashAccess(s);
    if (c.table) {
      sim::DxeServicesModel &dxe = sim::PublishDxeServices(s);
      dxe.AddMemorySpace(FlashWindowBase, FlashWindowSize, EfiGcdMemoryTypeMemoryMappedIo,
                         EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC);
    }
    DxeServicesStartup();
    // Armed after DxeServicesStartup, so the single failure falls on the call made by
    // PrepareSpiRuntimeAccess.
    if (c.failing != nullptr) s.FailService(c.failing, sim::FaultPlan::Once(1, EFI_NOT_FOUND));
    EXPECT_EQ(PrepareSpiRuntimeAccess(), EFI_SUCCESS);
    EXPECT_EQ(s.CountCalls("DxeServices.SetMemorySpaceAttributes"), c.setCalls);
    EXPECT_EQ(SpiRegionMap.SpiFlashAccess, flash.Protocol());
    EXPECT_TRUE(sim::NoFirmwareMisuse(s));
    // Done inside the loop while s still exists, so the current simulator is not one that is
    // destroyed at the end of the pass.
    sim.MakeCurrent();
  }
}

struct PhaseCase {
  const char *name;
  phase_test::Where where;
  bool smst;          // SmmAwarenessStartup ran and found the SMM system table
  bool bootProtocol;  // the boot-services instance is installed
  bool smmProtocol;   // the SMM instance is installed
  EFI_STATUS status;  // of PrepareSpiRuntimeAccess
  int found;          // 0: none, 1: the boot-services instance, 2: the SMM instance
  // TRUE in the cases outside SMM, even when the protocol is missing, since the window is marked
  // before the lookup.
  bool windowChanged;
};

class SpiProtocolPhase : public flashtest::FlashTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(SpiProtocolPhase, ProtocolFromTheDatabaseOfThePhase) {
  const PhaseCase &c = GetParam();
  Platform(c.where);
  sim::DxeServicesModel &dxe = sim::PublishDxeServices(sim);
  dxe.AddMemorySpace(FlashWindowBase, FlashWindowSize, EfiGcdMemoryTypeMemoryMappedIo,
                     EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC);
  DxeServicesStartup();
  // Skipped in InSmmWithoutTheTable, which leaves SmmSystemTable null while the image still finds
  // itself in SMM. That is the combination that yields EFI_NOT_READY.
  if (c.smst) SmmAwarenessStartup(sim.ImageHandle(), sim.SystemTable());
  sim::SpiFlashAccessModel *boot = c.bootProtocol ? &sim::InstallSpiFlashAccess(sim) : nullptr;
  // Dereferences smm, so smmProtocol may be set only in cases whose phase has an SMM model.
  sim::SpiFlashAccessModel *inSmm = c.smmProtocol ? &sim::InstallSmmSpiFlashAccess(sim, *smm) : nullptr;
  // A recognisable value that is not null, to tell a pointer that was cleared from one that was
  // left untouched. It is compared but not followed.
  SpiRegionMap.SpiFlashAccess = reinterpret_cast<SPI_FLASH_ACCESS_PROTOCOL *>(0x1234);  // left over
  EXPECT_EQ(PrepareSpiRuntimeAccess(), c.status);
  SPI_FLASH_ACCESS_PROTOCOL *expected = nullptr;
  if (c.found == 1) expected = boot->Protocol();
  if (c.found == 2) expected = inSmm->Protocol();
  // Without the table the function returns before the lookup, so the old value is still there.
  // After EFI_NOT_FOUND, by contrast, null is expected.
  if (c.status == EFI_NOT_READY) expected = reinterpret_cast<SPI_FLASH_ACCESS_PROTOCOL *>(0x1234);
  EXPECT_EQ(SpiRegionMap.SpiFlashAccess, expected);
  EXPECT_EQ(sim.CountCalls("DxeServices.SetMemorySpaceAttributes"), c.windowChanged ? 1u : 0u);
  // Runs in every case, also in those where SmmAwarenessStartup was not called.
  SmmAwarenessShutdown(sim.ImageHandle(), sim.SystemTable());
}

INSTANTIATE_TEST_SUITE_P(
    Phase, SpiProtocolPhase,
    ::testing::Values(
        PhaseCase{"NoSmm", phase_test::Where::NoSmm, false, true, false, EFI_SUCCESS, 1, true},
        PhaseCase{"NoSmmNoProtocol", phase_test::Where::NoSmm, false, false, false, EFI_NOT_FOUND, 0, true},
        PhaseCase{"OutsideSmm", phase_test::Where::OutsideSmm, false, true, true, EFI_SUCCESS, 1, true},
        PhaseCase{"InSmm", phase_test::Where::InSmm, true, true, true, EFI_SUCCESS, 2, false},
        PhaseCase{"InSmmOnlyTheBootInstance", phase_test::Where::InSmm, true, true, false, EFI_NOT_FOUND, 0, false},
        // Without the SMM system table nothing is looked up at all.
        PhaseCase{"InSmmWithoutTheTable", phase_test::Where::InSmm, false, true, true, EFI_NOT_READY, 0, false}),
    [](const ::testing::TestParamInfo<PhaseCase> &info) { return std::string(info.param.name); });

// --- Pointer registrations --------------------------------------------------------------

TEST_F(SpiRegionMapTest, RuntimeImageRegistersThreePointersAndWithdrawsThemInOrder) {
  // Without the runtime code type no pointer would be registered, as the next test shows.
  sim.LoadedImage().ImageCodeType = EfiRuntimeServicesCode;
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  sim::SpiControllerModel spi(window, SpiBar);
  flashtest::Script(spi, Descriptor{0, {5, 5}, {0, 0}});
  sim::SpiFlashAccessModel &flash = sim::InstallSpiFlashAccess(sim);
  // Drops the registration of the conversion step's own protocol pointer, so the list starts with
  // the three of the map.
  conversion.calls.clear();

  SpiRegionMapStartup();
  // The first two are UINT64 fields passed as pointers. That works because addresses are 64 bits
  // wide here, which SpiRegionMap.h asserts.
  const std::vector<VOID **> order = {reinterpret_cast<VOID **>(&SpiRegionMap.FlashWindowBase),
                                      reinterpret_cast<VOID **>(&SpiRegionMap.SpiRegisterBase),
                                      reinterpret_cast<VOID **>(&SpiRegionMap.SpiFlashAccess)};
  ASSERT_EQ(conversion.calls.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(conversion.calls[i].registration);
    EXPECT_EQ(conversion.calls[i].address, order[i]);
  }
  // The switch to virtual addressing moves all three.
  conversion.ConvertAll(0x100000000ULL);
  EXPECT_EQ(SpiRegionMap.FlashWindowBase, FlashWindowBase + 0x100000000ULL);
  EXPECT_EQ(SpiRegionMap.SpiRegisterBase, Regs + 0x100000000ULL);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(SpiRegionMap.SpiFlashAccess),
            reinterpret_cast<uintptr_t>(flash.Protocol()) + 0x100000000ULL);
  // The subtraction wraps in unsigned arithmetic and undoes the move. The shutdown calls that
  // follow need the original addresses.
  conversion.ConvertAll(0 - 0x100000000ULL);  // back to the addresses of this process

  // Leaves the list to the withdrawals, so indexes 0 to 2 can be compared with the same order
  // again.
  conversion.calls.clear();
  EXPECT_EQ(SpiRegionMapShutdown(), EFI_SUCCESS);
  ASSERT_EQ(conversion.calls.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_FALSE(conversion.calls[i].registration);
    EXPECT_EQ(conversion.calls[i].address, order[i]);
    EXPECT_EQ(conversion.calls[i].status, EFI_SUCCESS);
  }
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());
}

TEST_F(SpiRegionMapTest, BootServicesImageRegistersNothingAndStillRunsInFull) {
  sim::PointerConversionModel &conversion = sim::InstallPointerConversion(sim);
  PointerConversionStartup(sim.ImageHandle(), sim.SystemTable());
  sim::SpiControllerModel spi(window, SpiBar);
  flashtest::Script(spi, Descriptor{0, {5, 5}, {0, 0}});
  // As the BIOS register this gives a base of 0x500 blocks. With one 16 MiB component the
  // published address is 0xFF000000 + 0x500000 = 0xFF500000.
  spi.regions[1] = 0x05FF0500;  // region 1 in use; BIOS base 0x500000
  sim::SpiFlashAccessModel &flash = sim::InstallSpiFlashAccess(sim);
  EXPECT_EQ(SpiRegionMapStartup(), EFI_SUCCESS);
  EXPECT_EQ(SpiRegionMapShutdown(), EFI_SUCCESS);
  // Covers PointerConversionStartup as well, since nothing was cleared in between. The next line
  // checks the same on the simulator's own call record.
  EXPECT_TRUE(conversion.calls.empty());
  EXPECT_EQ(sim.CountCalls("PointerConversion.RegisterPointer"), 0u);
  EXPECT_EQ(BiosRegionToken(db), 0xFF500000u);
  // Region registers of 0 count as in use, with base and limit both 0, so all six regions have a
  // record and the closing byte is at 6 * 10.
  EXPECT_EQ(SpiRegionMap.FlashRegionTable[60], 0xFF);  // six records, then the end
  EXPECT_EQ(SpiRegionMap.SpiFlashAccess, flash.Protocol());
  PointerConversionShutdown(sim.ImageHandle(), sim.SystemTable());
}

}  // namespace
