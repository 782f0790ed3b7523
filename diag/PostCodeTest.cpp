// POST codes: the port, the CMOS mirror, the trace line and their order, and
// the CMOS write's critical section.
#include <gtest/gtest.h>

#include "diag/DebugCode.h"
#include "diag/DiagTesting.h"
#include "diag/PostCode.h"
#include "sim/Console.h"
#include "sim/HobBuilder.h"

namespace {

using diagtest::Data;
using diagtest::Stamped;
using sim::WindowStore;

class PostCodeTest : public diagtest::DiagTest {
 protected:
  // Calls of the console, graphics and console control models.
  size_t ScreenCalls() const {
    size_t count = 0;
    for (const std::string &name : sim.CallNames()) {
      if (name.rfind("ConOut.", 0) == 0 || name.rfind("Gop.", 0) == 0 || name.rfind("TextConsoleControl.", 0) == 0) {
        count++;
      }
    }
    return count;
  }
};

TEST_F(PostCodeTest, Code41WithoutTheDebugCodeHob) {
  EXPECT_TRUE(PostCodeOptionEnabled());
  EXPECT_EQ(PostCodeWrite(0x41), 0x41u);

  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0].width, 2);
  EXPECT_EQ(port.writes[0].value, 0x0041u);
  EXPECT_EQ(cmos.bytes[0x73], 0x41);

  // "TraceHub : POSTCODE=<41>\r\n", 26 bytes by pointer, severity 2.
  const std::vector<WindowStore> expected = {Stamped(0x01FF0222),
                                             Data(8, diagtest::OriginLow),
                                             Data(8, diagtest::OriginHigh),
                                             Data(2, 26),
                                             Data(8, 0x6275486563617254),
                                             Data(8, 0x4354534F50203A20),
                                             Data(8, 0x3E31343C3D45444F),
                                             Data(2, 0x0A0D),
                                             diagtest::Flag()};
  EXPECT_EQ(hub.stores, expected);

  // No HOB: no variable access and nothing on the screen.
  EXPECT_EQ(sim.CountCalls("GetVariable"), 0u);
  EXPECT_EQ(sim.CountCalls("SetVariable"), 0u);
  EXPECT_EQ(ScreenCalls(), 0u);
  EXPECT_TRUE(sim.Console().ScreenBlank());
}

TEST_F(PostCodeTest, EachOutputTakesItsPartOfTheCode) {
  struct Case {
    UINT32 code;
    uint16_t port;
    uint8_t cmos;
    std::string line;
  };
  const Case cases[] = {
      {0x41, 0x0041, 0x41, "TraceHub : POSTCODE=<41>\r\n"},
      {0x1234, 0x1234, 0x34, "TraceHub : POSTCODE=<1234>\r\n"},
      {0x12345678, 0x5678, 0x78, "TraceHub : POSTCODE=<12345678>\r\n"},
      {0x0, 0x0000, 0x00, "TraceHub : POSTCODE=<00>\r\n"},
      {0xFB, 0x00FB, 0xFB, "TraceHub : POSTCODE=<FB>\r\n"},
  };
  for (const Case &c : cases) {
    port.writes.clear();
    cmos.writes.clear();
    hub.stores.clear();
    EXPECT_EQ(PostCodeWrite(c.code), c.code);
    ASSERT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(port.writes[0].width, 2);
    EXPECT_EQ(port.writes[0].value, c.port) << c.line;
    // Index 0x73 unchanged (NMI bit clear), then the low byte.
    ASSERT_EQ(cmos.writes.size(), 2u);
    EXPECT_EQ(cmos.writes[0].value, 0x73);
    EXPECT_FALSE(cmos.writes[0].data);
    EXPECT_EQ(cmos.writes[1].value, c.cmos);
    EXPECT_EQ(cmos.bytes[0x73], c.cmos);
    // The length word, then the line's bytes up to the flag.
    ASSERT_GE(hub.stores.size(), 6u);
    EXPECT_EQ(hub.stores[3], Data(2, c.line.size())) << c.line;
    EXPECT_EQ(diagtest::BytesOf(hub.stores, 4, hub.stores.size() - 1), c.line);
  }
  // No debug-code HOB: no variable access and an untouched screen throughout.
  EXPECT_EQ(sim.CountCalls("GetVariable") + sim.CountCalls("SetVariable"), 0u);
  EXPECT_EQ(ScreenCalls(), 0u);
  EXPECT_TRUE(sim.Console().ScreenBlank());
}

TEST_F(PostCodeTest, PortThenCmosThenScreenThenTrace) {
  sim::PublishHobList(sim, sim::HobListBuilder().DebugCodeHob().End());
  sim::SetDebugCodeFlags(sim, 0x01);
  PostCodeWrite(0x41);
  ASSERT_GT(ScreenCalls(), 0u);
  EXPECT_EQ(sim.Console().RowEnd(0, 15), u"Debug code = 41");
  // The first firmware call is the variable read of the debug code.
  ASSERT_FALSE(sim.Calls().empty());
  EXPECT_EQ(sim.Calls()[0].service, "GetVariable");
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0].callsBefore, 0u);
  ASSERT_EQ(cmos.writes.size(), 2u);
  EXPECT_EQ(cmos.writes[1].callsBefore, 0u);
  // The port came before CMOS on the bus.
  std::vector<uint64_t> ports;
  for (const simhw::Access &a : simhw::Log()) {
    if (a.space == simhw::Space::Port) ports.push_back(a.address);
  }
  EXPECT_EQ(ports, (std::vector<uint64_t>{0x80, 0x70, 0x71}));
  // Every trace store came after the last screen call (the trace handle's
  // pool allocation is the only firmware call after the screen).
  ASSERT_EQ(hub.stores.size(), 9u);
  const size_t afterScreen = sim.Calls().size();
  EXPECT_EQ(sim.Calls().back().service, "AllocatePool");
  for (const WindowStore &s : hub.stores) EXPECT_EQ(s.callsBefore, afterScreen);
}

TEST_F(PostCodeTest, CmosWriteHoldsInterruptsOffAndRestoresTheirState) {
  struct Case {
    bool enabledAtEntry;
    unsigned expectedOn;  // STI executed
  };
  const Case cases[] = {{true, 1}, {false, 0}};
  for (const Case &c : cases) {
    simhw::SetInterruptsEnabled(c.enabledAtEntry);
    const unsigned offBefore = simhw::InterruptsOffCount();
    const unsigned onBefore = simhw::InterruptsOnCount();
    cmos.writes.clear();
    CmosWriteQuiet(0x70, 0x71, 0x73, 0x5A);
    ASSERT_EQ(cmos.writes.size(), 2u);
    for (const sim::CmosAccess &w : cmos.writes) EXPECT_FALSE(w.interruptsEnabled) << c.enabledAtEntry;
    EXPECT_EQ(cmos.writes[0].value, 0x73);
    EXPECT_EQ(cmos.writes[1].value, 0x5A);
    EXPECT_EQ(cmos.bytes[0x73], 0x5A);
    EXPECT_EQ(simhw::InterruptsEnabled(), c.enabledAtEntry);
    EXPECT_EQ(simhw::InterruptsOffCount() - offBefore, 1u);
    EXPECT_EQ(simhw::InterruptsOnCount() - onBefore, c.expectedOn);
  }
}

TEST_F(PostCodeTest, CmosWriteTakesTheGivenPortsAndRegister) {
  CmosWriteQuiet(0x70, 0x71, 0x0E, 0x99);
  EXPECT_EQ(cmos.bytes[0x0E], 0x99);
  EXPECT_EQ(cmos.bytes[0x73], 0x00);
  std::vector<simhw::Access> expected = {{simhw::Space::Port, true, 0x70, 1, 0x0E},
                                         {simhw::Space::Port, true, 0x71, 1, 0x99}};
  EXPECT_EQ(simhw::Log(), expected);
}

}  // namespace
