// The simulated BMC behind KCS, driven port by port as a host would: its
// side of the state machine, its event log, its timing and its faults.
#include <gtest/gtest.h>

#include "hw/Hw.h"
#include "sim/KcsBmc.h"
#include "sim/Simulator.h"

namespace {

constexpr uint16_t Base = 0x0CA2;

struct Host {
  uint8_t Status() const { return static_cast<uint8_t>(HwPortRead8(Base + 1)); }
  void Command(uint8_t value) const { HwPortWrite8(Base + 1, value); }
  void Data(uint8_t value) const { HwPortWrite8(Base, value); }
  uint8_t ReadData() const { return HwPortRead8(Base); }
  uint8_t State() const { return Status() >> 6; }
};

TEST(KcsBmcModel, WalksTheStatesOfOneExchange) {
  sim::Simulator sim;
  sim::KcsBmcModel bmc(Base);
  bmc.responseDelay = 0;
  Host host;
  EXPECT_EQ(host.Status(), 0x00) << "IDLE, both buffers empty";
  host.Command(0x61);
  EXPECT_EQ(host.Status(), 0x80 | 0x08) << "WRITE, the last write a command, IBF taken";
  host.Data(0x18);
  EXPECT_EQ(host.State(), 2);
  host.Command(0x62);
  host.Data(0x01);
  // The response: READ, OBF with its first byte.
  EXPECT_EQ(host.Status(), 0x40 | 0x01);
  std::vector<uint8_t> response;
  while (host.State() == 1) {
    response.push_back(host.ReadData());
    host.Data(0x68);
  }
  EXPECT_EQ(host.State(), 0);
  EXPECT_EQ(host.Status() & 0x01, 0x01) << "the dummy byte";
  EXPECT_EQ(host.ReadData(), 0x00);
  EXPECT_EQ(response.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(response.begin(), response.begin() + 3), (std::vector<uint8_t>{0x1C, 0x01, 0x00}));
  ASSERT_EQ(bmc.exchanges.size(), 1u);
  EXPECT_EQ(bmc.exchanges[0].responseBytesRead, 14u);
}

TEST(KcsBmcModel, HoldsIbfUntilItsResponseIsReady) {
  sim::Simulator sim;
  sim::KcsBmcModel bmc(Base);
  bmc.responseDelay = 100 * 1000000ULL;  // 100 us
  Host host;
  host.Command(0x61);
  host.Command(0x62);
  host.Data(0x18);
  EXPECT_EQ(host.Status() & 0x03, 0x02) << "the request is being worked on";
  sim.BootServices()->Stall(100);
  EXPECT_EQ(host.Status(), 0x40 | 0x01);
  EXPECT_EQ(host.ReadData(), 0x1C);
}

TEST(KcsBmcModel, ProtocolViolationsAndTheErrorExit) {
  sim::Simulator sim;
  sim::KcsBmcModel bmc(Base);
  Host host;
  host.Data(0x12);  // data in IDLE
  EXPECT_EQ(host.State(), 3);
  // GET_STATUS/ABORT, a 0 byte: READ with the status code; READ: IDLE, dummy.
  host.Command(0x60);
  EXPECT_EQ(host.State(), 2);
  host.Data(0x00);
  EXPECT_EQ(host.State(), 1);
  EXPECT_EQ(host.ReadData(), 0x02) << "illegal control code";
  host.Data(0x68);
  EXPECT_EQ(host.State(), 0);
  EXPECT_EQ(host.ReadData(), 0x00);
  // An abort in the middle of a write reports the transfer aborted.
  host.Command(0x61);
  host.Data(0x18);
  host.Command(0x60);
  host.Data(0x00);
  EXPECT_EQ(host.ReadData(), 0x01);
  host.Data(0x68);
  EXPECT_EQ(host.State(), 0);
  // A request longer than the BMC takes is a length error.
  bmc.requestCapacity = 2;
  host.Command(0x61);
  host.Data(1);
  host.Data(2);
  host.Data(3);
  EXPECT_EQ(host.State(), 3);
  EXPECT_TRUE(bmc.exchanges.empty());
}

TEST(KcsBmcModel, LogsPlatformEventsAndOemRecords) {
  sim::Simulator sim;
  sim::KcsBmcModel bmc(Base);
  bmc.responseDelay = 0;
  Host host;
  auto send = [&](std::vector<uint8_t> request) {
    host.Command(0x61);
    for (size_t i = 0; i + 1 < request.size(); i++) host.Data(request[i]);
    host.Command(0x62);
    host.Data(request.back());
    std::vector<uint8_t> response;
    while (host.State() == 1) {
      response.push_back(host.ReadData());
      host.Data(0x68);
    }
    host.ReadData();
    return response;
  };
  EXPECT_EQ(send({0x10, 0x02, 0x01, 0x04, 0x0F, 0x00, 0x6F, 0xC2, 0x13, 0xFF}),
            (std::vector<uint8_t>{0x14, 0x02, 0x00}));
  EXPECT_EQ(send({0x10, 0x02, 0x01}), (std::vector<uint8_t>{0x14, 0x02, 0xC7})) << "too short";
  EXPECT_EQ(send({0x28, 0x44, 0, 0, 0xC0, 0, 0, 0, 0, 0x57, 0x01, 0x00, 3, 2, 2, 0x10, 0xAA, 0x13}),
            (std::vector<uint8_t>{0x2C, 0x44, 0x00, 0x02, 0x00}));
  EXPECT_EQ(send({0x28, 0x99}), (std::vector<uint8_t>{0x2C, 0x99, 0xC1})) << "unknown command";
  ASSERT_EQ(bmc.sel.size(), 2u);
  const uint8_t *event = bmc.sel[0].bytes;
  EXPECT_EQ(std::vector<uint8_t>(event, event + 3), (std::vector<uint8_t>{0x01, 0x00, 0x02}));
  EXPECT_EQ(std::vector<uint8_t>(event + 7, event + 16),
            (std::vector<uint8_t>{0x01, 0x00, 0x04, 0x0F, 0x00, 0x6F, 0xC2, 0x13, 0xFF}));
  EXPECT_EQ(bmc.sel[1].RecordId(), 2);
  EXPECT_NE(bmc.sel[1].bytes[6], 0) << "an OEM record with a timestamp gets the BMC's";
  EXPECT_EQ(bmc.sel[1].bytes[7], 0x57) << "the manufacturer ID as sent";
}

TEST(KcsBmcModel, FaultPlansStartAtTheirWrite) {
  sim::Simulator sim;
  sim::KcsBmcModel bmc(Base);
  Host host;
  bmc.SetFault({sim::KcsFault::StuckIbf, 2});
  host.Command(0x61);
  EXPECT_EQ(host.Status() & 0x02, 0);
  host.Data(0x18);
  sim.BootServices()->Stall(1000);
  EXPECT_EQ(host.Status() & 0x02, 0x02) << "the second write is never taken";

  bmc.SetFault({sim::KcsFault::Absent, 0});
  EXPECT_EQ(host.Status(), 0xFF);
  EXPECT_EQ(host.ReadData(), 0xFF);
  bmc.SetFault({sim::KcsFault::FrozenState, 0, 1});
  EXPECT_EQ(host.State(), 1);
}

}  // namespace
