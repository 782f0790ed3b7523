// ManagementChannelProtocol over KCS: the installed table, GetStatus's word
// for every state of the BMC, Send's requests, refusals, retries and bounds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bootalert/AlertOracle.h"
#include "ipmichannel/Channel.h"
#include "ipmichannel/Kcs.h"
#include "platform/ChannelSettings.h"
#include "sim/KcsBmc.h"
#include "sim/Testing.h"

namespace {

using sim::KcsBytes;
using sim::KcsFault;
constexpr unsigned ByteStalls = KcsByteTimeoutMicroseconds / KcsPollIntervalMicroseconds;
constexpr unsigned ResponseStalls = KcsResponseTimeoutMicroseconds / KcsPollIntervalMicroseconds;

class ChannelTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    sim.MakeCurrent();
    sim::ResetDriverState();
    ASSERT_EQ(IpmiChannelEntry(sim.ImageHandle(), sim.SystemTable()), EFI_SUCCESS);
    std::vector<EFI_HANDLE> handles = sim.HandlesWith(ManagementChannelProtocolGuid);
    ASSERT_EQ(handles.size(), 1u);
    channel = static_cast<MANAGEMENT_CHANNEL_PROTOCOL *>(sim.ProtocolOn(handles[0], ManagementChannelProtocolGuid));
    ASSERT_NE(channel, nullptr);
    simhw::ClearLog();
    sim.ClearCalls();
  }
  UINT32 Status() {
    UINT32 word = 0xDEADBEEF;
    EXPECT_EQ(channel->GetStatus(&word), EFI_SUCCESS);
    return word;
  }
  EFI_STATUS Send(sim::Bytes message, UINT8 retries = 1) {
    return channel->Send(0, message.data(), (UINT32)message.size(), retries, 2);
  }
  size_t Stalls() const { return sim.CountCalls("Stall"); }
  size_t PortAccesses() const { return simhw::Log().size(); }
  // The requests the BMC read, as network function and command.
  std::vector<std::pair<uint8_t, uint8_t>> Requests() const {
    std::vector<std::pair<uint8_t, uint8_t>> list;
    for (const sim::KcsExchangeRecord &exchange : bmc.exchanges) {
      list.push_back({(uint8_t)(exchange.request.at(0) >> 2), exchange.request.size() > 1 ? exchange.request[1] : 0});
    }
    return list;
  }

  std::optional<sim::KcsBmcModel> bmcSlot{std::in_place, KcsIoBase};
  sim::KcsBmcModel &bmc = *bmcSlot;
  MANAGEMENT_CHANNEL_PROTOCOL *channel = nullptr;
};

const std::pair<uint8_t, uint8_t> GetDeviceId = {0x06, 0x01};
const std::pair<uint8_t, uint8_t> PlatformEvent = {0x04, 0x02};
const std::pair<uint8_t, uint8_t> AddSelEntry = {0x0A, 0x44};

TEST_F(ChannelTest, TheTableHasSendAndGetStatusAndSixMembersThatRefuse) {
  EXPECT_EQ(channel, IpmiChannelInterface());
  EXPECT_EQ(channel->Send, &IpmiChannelSend);
  EXPECT_EQ(channel->GetStatus, &IpmiChannelGetStatus);
  typedef EFI_STATUS(EFIAPI * NoArguments)();
  for (VOID *member :
       {channel->Member1, channel->Member2, channel->Member4, channel->Member5, channel->Member6, channel->Member7}) {
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(reinterpret_cast<NoArguments>(member)(), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(PortAccesses(), 0u);
  EXPECT_TRUE(sim.Calls().empty());
}

TEST_F(ChannelTest, AFailedInstallIsTheEntrysStatus) {
  sim::ResetDriverState();
  sim.FailService("InstallProtocolInterface", sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(IpmiChannelEntry(sim.ImageHandle(), sim.SystemTable()), EFI_OUT_OF_RESOURCES);
}

TEST_F(ChannelTest, GetStatusRefusesNull) {
  EXPECT_EQ(channel->GetStatus(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PortAccesses(), 0u);
}

TEST_F(ChannelTest, AWorkingBmcIsReadyAfterOneGetDeviceId) {
  EXPECT_EQ(Status(), ChannelReady);
  EXPECT_EQ(Requests(), (std::vector<std::pair<uint8_t, uint8_t>>{GetDeviceId}));
  // Ready stays ready without asking again.
  EXPECT_EQ(Status(), ChannelReady);
  EXPECT_EQ(bmc.exchanges.size(), 1u);
}

// The status word GetStatus reports for each BMC, and the Stall calls it took.
struct StatusCase {
  const char *name;
  std::function<void(sim::KcsBmcModel &)> arrange;
  UINT32 word;
  unsigned stalls;
};
void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }

class ChannelStatus : public ChannelTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ChannelStatus, NamesWhatIsWrong) {
  GetParam().arrange(bmc);
  UINT32 word = Status();
  EXPECT_EQ(word, GetParam().word) << std::hex << word << "\n" << bmc.LogText();
  EXPECT_EQ(Stalls(), GetParam().stalls);
  // The alert driver sends only when nothing but bits 7 and 8 is set.
  EXPECT_NE(word & ~0x180u, 0u);
}

UINT32 Code(UINT8 completion) { return ChannelCompletionCode | (UINT32)completion << ChannelCompletionCodeShift; }
UINT32 KcsCode(UINT8 code) { return (UINT32)code << ChannelKcsCodeShift; }

INSTANTIATE_TEST_SUITE_P(
    Bmcs, ChannelStatus,
    ::testing::Values(StatusCase{"no_device",
                                 [](sim::KcsBmcModel &b) {
                                   b.SetFault({KcsFault::Absent, 0});
                                 },
                                 ChannelNoDevice, 0},
                      StatusCase{"stuck_ibf",
                                 [](sim::KcsBmcModel &b) {
                                   b.SetFault({KcsFault::StuckIbf, 1});
                                 },
                                 ChannelPresent | ChannelNoAnswer, ByteStalls},
                      StatusCase{"no_response", [](sim::KcsBmcModel &b) { b.responseDelay = 1000000000000ULL; },
                                 ChannelPresent | ChannelNoAnswer, ResponseStalls},
                      StatusCase{"error_state",
                                 [](sim::KcsBmcModel &b) {
                                   b.SetFault({KcsFault::ErrorState, 2, 0, KcsCodeLengthError});
                                 },
                                 ChannelPresent | ChannelInterfaceFault | KcsCode(KcsCodeLengthError), 0},
                      StatusCase{"stuck_in_write",
                                 [](sim::KcsBmcModel &b) {
                                   b.SetFault({KcsFault::FrozenState, 1, 2});
                                 },
                                 ChannelPresent | ChannelInterfaceFault | ChannelHung, 0},
                      StatusCase{"completion_code",
                                 [](sim::KcsBmcModel &b) {
                                   b.completionCodes[{0x06, 0x01}] = 0xC1;
                                 },
                                 ChannelPresent | Code(0xC1), 5},
                      StatusCase{"response_too_short",
                                 [](sim::KcsBmcModel &b) {
                                   b.responseOverride[{0x06, 0x01}] = {0x1C, 0x01};
                                 },
                                 ChannelPresent | ChannelBadResponse, 5},
                      StatusCase{"response_cut_by_the_bmc", [](sim::KcsBmcModel &b) { b.endReadAfter = 1; },
                                 ChannelPresent | ChannelBadResponse, 5},
                      StatusCase{"other_network_function",
                                 [](sim::KcsBmcModel &b) {
                                   b.responseOverride[{0x06, 0x01}] = {0x2C, 0x01, 0x00};
                                 },
                                 ChannelPresent | ChannelBadResponse, 5},
                      StatusCase{"other_lun",
                                 [](sim::KcsBmcModel &b) {
                                   b.responseOverride[{0x06, 0x01}] = {0x1D, 0x01, 0x00};
                                 },
                                 ChannelPresent | ChannelBadResponse, 5},
                      StatusCase{"other_command",
                                 [](sim::KcsBmcModel &b) {
                                   b.responseOverride[{0x06, 0x01}] = {0x1C, 0x02, 0x00};
                                 },
                                 ChannelPresent | ChannelBadResponse, 5},
                      StatusCase{"overlong",
                                 [](sim::KcsBmcModel &b) { b.everyResponse = KcsBytes(KcsResponseCapacity + 1, 0x1C); },
                                 ChannelPresent | ChannelBadResponse | KcsCode(KcsCodeAborted), 5}),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

TEST_F(ChannelTest, NoDeviceAtAllCostsOneReadAndNoWait) {
  bmcSlot.reset();  // nothing decodes the ports: the bus floats to 0xFF
  EXPECT_EQ(Status(), ChannelNoDevice);
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_NOT_FOUND);
  EXPECT_EQ(Status(), ChannelNoDevice);
  EXPECT_EQ(Stalls(), 0u);
  for (const simhw::Access &access : simhw::Log()) EXPECT_FALSE(access.write);
  EXPECT_EQ(PortAccesses(), 2u) << "one status read for the probe, one for the Send";
}

TEST_F(ChannelTest, ABmcThatDoesNotAnswerIsNotAskedAgainThisBoot) {
  bmc.SetFault({KcsFault::StuckIbf, 1});
  EXPECT_EQ(Status(), ChannelPresent | ChannelNoAnswer);
  size_t accesses = PortAccesses();
  EXPECT_EQ(Status(), ChannelPresent | ChannelNoAnswer);
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_NOT_READY);
  EXPECT_EQ(PortAccesses(), accesses);
  EXPECT_EQ(Stalls(), ByteStalls);
}

TEST_F(ChannelTest, TheWordKeepsTheLatestErrorUntilAnExchangeSucceeds) {
  bmc.completionCodes[{0x06, 0x01}] = 0xC0;
  EXPECT_EQ(Status(), ChannelPresent | Code(0xC0));
  bmc.completionCodes.clear();
  EXPECT_EQ(Status(), ChannelPresent | Code(0xC0)) << "GetStatus probes only before the boot's first exchange";
  EXPECT_EQ(bmc.exchanges.size(), 1u);
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_SUCCESS);
  EXPECT_EQ(Status(), ChannelReady);
  // And a Send's failure shows in the next GetStatus, not hidden by a probe.
  bmc.completionCodes[{0x04, 0x02}] = 0xD5;
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Status(), ChannelPresent | Code(0xD5));
  EXPECT_EQ(bmc.exchanges.size(), 3u);
}

TEST_F(ChannelTest, APlainMessageIsOnePlatformEvent) {
  ASSERT_EQ(Send(alert_oracle::Same()), EFI_SUCCESS) << bmc.LogText();
  EXPECT_EQ(Requests(), (std::vector<std::pair<uint8_t, uint8_t>>{PlatformEvent}));
  EXPECT_EQ(bmc.exchanges[0].request, (KcsBytes{0x10, 0x02, 0x01, 0x04, 0x0F, 0x00, 0x6F, 0xC2, 0x13, 0xFF}));
  ASSERT_EQ(bmc.sel.size(), 1u);
  EXPECT_EQ(bmc.sel[0].Type(), 0x02);
  EXPECT_EQ(Status(), ChannelReady);
  EXPECT_EQ(bmc.exchanges.size(), 1u) << "a successful Send leaves the channel ready without a probe";
}

TEST_F(ChannelTest, AChangedMessageIsAnEventAndAnOemRecordWithTheKinds) {
  ASSERT_EQ(Send(alert_oracle::Changed(3, 2, 2)), EFI_SUCCESS) << bmc.LogText();
  EXPECT_EQ(Requests(), (std::vector<std::pair<uint8_t, uint8_t>>{PlatformEvent, AddSelEntry}));
  ASSERT_EQ(bmc.sel.size(), 2u);
  const uint8_t *event = bmc.sel[0].bytes;
  EXPECT_EQ(sim::Bytes(event + 13, event + 16), (sim::Bytes{0xE2, 0x13, 0x03}));
  const uint8_t *record = bmc.sel[1].bytes;
  EXPECT_EQ(record[2], 0xC0);
  EXPECT_EQ(sim::Bytes(record + 7, record + 16), (sim::Bytes{0x00, 0x00, 0x00, 0x03, 0x02, 0x02, 0x10, 0xAA, 0x13}));
  EXPECT_NE(record[3] | record[4] | record[5] | record[6], 0) << "the BMC stamped the record";
  EXPECT_EQ(bmc.sel[1].RecordId(), bmc.sel[0].RecordId() + 1);
}

TEST_F(ChannelTest, ABmcWithoutPlatformEventsGetsTheEventAsASelRecord) {
  // As OpenIPMI's ipmi_sim answers: the command is not implemented.
  bmc.completionCodes[{0x04, 0x02}] = 0xC1;
  ASSERT_EQ(Send(alert_oracle::Changed(3, 2, 2)), EFI_SUCCESS) << bmc.LogText();
  EXPECT_EQ(Requests(), (std::vector<std::pair<uint8_t, uint8_t>>{PlatformEvent, AddSelEntry, AddSelEntry}));
  ASSERT_EQ(bmc.sel.size(), 2u);
  const uint8_t *event = bmc.sel[0].bytes;
  EXPECT_EQ(event[2], 0x02);
  EXPECT_EQ(sim::Bytes(event + 7, event + 16), (sim::Bytes{0x01, 0x00, 0x04, 0x0F, 0x00, 0x6F, 0xE2, 0x13, 0x03}));
  EXPECT_NE(event[3] | event[4] | event[5] | event[6], 0) << "the BMC stamped the record";
  EXPECT_EQ(bmc.sel[1].Type(), 0xC0);
  EXPECT_EQ(Status(), ChannelReady);
  // The refusal is remembered: the next message goes straight to the log.
  ASSERT_EQ(Send(alert_oracle::Same()), EFI_SUCCESS);
  EXPECT_EQ(Requests().back(), AddSelEntry);
  EXPECT_EQ(bmc.exchanges.size(), 4u);
}

TEST_F(ChannelTest, OtherRefusalsOfTheEventAreNotWorkedAround) {
  bmc.completionCodes[{0x04, 0x02}] = 0xC7;
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Requests(), (std::vector<std::pair<uint8_t, uint8_t>>{PlatformEvent}));
  EXPECT_TRUE(bmc.sel.empty());
}

struct RefusedSend {
  const char *name;
  UINTN channel;
  bool null;
  sim::Bytes message;
};
void PrintTo(const RefusedSend &c, std::ostream *out) { *out << c.name; }

class ChannelRefuses : public ChannelTest, public ::testing::WithParamInterface<RefusedSend> {};

TEST_P(ChannelRefuses, WithoutTouchingTheBmc) {
  const RefusedSend &c = GetParam();
  sim::Bytes message = c.message;
  EXPECT_EQ(channel->Send(c.channel, c.null ? nullptr : message.data(), (UINT32)message.size(), 1, 2),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PortAccesses(), 0u);
  EXPECT_EQ(IpmiChannelStatusWord(), 0u) << "a caller's mistake says nothing about the BMC";
}

sim::Bytes Truncated(sim::Bytes message, size_t length) {
  message.resize(length);
  return message;
}

INSTANTIATE_TEST_SUITE_P(Messages, ChannelRefuses,
                         ::testing::Values(RefusedSend{"null", 0, true, alert_oracle::Same()},
                                           RefusedSend{"length_17", 0, false, Truncated(alert_oracle::Same(), 17)},
                                           RefusedSend{"length_19", 0, false, Truncated(alert_oracle::Same(), 19)},
                                           RefusedSend{"unknown_template", 0, false, sim::Bytes(18, 0x04)},
                                           RefusedSend{"channel_1", 1, false, alert_oracle::Same()}),
                         [](const ::testing::TestParamInfo<RefusedSend> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(ChannelTest, ACompletionCodeOnTheEventStopsTheRecord) {
  bmc.completionCodes[{0x04, 0x02}] = 0xD5;  // not supported in present state
  EXPECT_EQ(Send(alert_oracle::Changed(3, 2, 2)), EFI_DEVICE_ERROR);
  EXPECT_EQ(Requests(), (std::vector<std::pair<uint8_t, uint8_t>>{PlatformEvent}));
  EXPECT_TRUE(bmc.sel.empty());
  EXPECT_EQ(IpmiChannelStatusWord(), ChannelPresent | Code(0xD5));
}

TEST_F(ChannelTest, ACompletionCodeOnTheRecordFailsTheSend) {
  bmc.completionCodes[{0x0A, 0x44}] = 0xC4;  // out of space
  EXPECT_EQ(Send(alert_oracle::Changed(1, 2, 2)), EFI_DEVICE_ERROR);
  EXPECT_EQ(bmc.sel.size(), 1u);
  EXPECT_EQ(IpmiChannelStatusWord(), ChannelPresent | Code(0xC4));
}

// How often a request goes out when the BMC keeps answering "node busy".
struct RetryCase {
  UINT8 retries;
  size_t attempts;
};
void PrintTo(const RetryCase &c, std::ostream *out) { *out << "retries " << unsigned(c.retries); }

class ChannelRetries : public ChannelTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ChannelRetries, AreBoundedByRetriesAndTheCap) {
  bmc.completionCodes[{0x04, 0x02}] = 0xC0;
  EXPECT_EQ(Send(alert_oracle::Same(), GetParam().retries), EFI_DEVICE_ERROR);
  EXPECT_EQ(bmc.exchanges.size(), GetParam().attempts);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChannelRetries,
                         ::testing::Values(RetryCase{0, 1}, RetryCase{1, 2}, RetryCase{3, 4}, RetryCase{255, 4}));

TEST_F(ChannelTest, AnErrorStateTheBmcRecoversFromIsRetriedOnce) {
  bmc.SetFault({KcsFault::ErrorState, 3, 0, KcsCodeUnspecified});
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_SUCCESS) << bmc.LogText();
  EXPECT_EQ(bmc.sel.size(), 1u);
  EXPECT_EQ(IpmiChannelStatusWord(), ChannelReady);
}

TEST_F(ChannelTest, AGarbledAnswerIsNotRetried) {
  // The BMC may have logged the event already: sending it again could log it twice.
  bmc.responseOverride[{0x04, 0x02}] = {0x14, 0x02};
  EXPECT_EQ(Send(alert_oracle::Same(), 3), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(bmc.exchanges.size(), 1u);
  EXPECT_EQ(IpmiChannelStatusWord(), ChannelPresent | ChannelBadResponse);
}

TEST_F(ChannelTest, ATimeoutInSendIsNotRetriedAndClosesTheChannel) {
  bmc.SetFault({KcsFault::StuckIbf, 4});
  EXPECT_EQ(Send(alert_oracle::Changed(3, 2, 2), 3), EFI_TIMEOUT);
  EXPECT_EQ(Stalls(), ByteStalls) << "a byte in the middle of the request was never taken";
  EXPECT_EQ(Status(), ChannelPresent | ChannelNoAnswer);
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_NOT_READY);
  EXPECT_EQ(Stalls(), ByteStalls);
}

TEST_F(ChannelTest, ASlowBmcSpendsTheBudgetAndThenTheChannelCloses) {
  // Each response comes 10 ms before its timeout: every exchange succeeds
  // until the boot's budget is spent.
  const uint64_t delay = KcsResponseTimeoutMicroseconds - 10000;
  bmc.responseDelay = delay * 1000000ULL;
  EXPECT_EQ(Status(), ChannelReady);
  size_t sent = 0;
  EFI_STATUS status = EFI_SUCCESS;
  while (sent < 100 && (status = Send(alert_oracle::Same())) == EFI_SUCCESS) sent++;
  EXPECT_EQ(status, EFI_TIMEOUT);
  // The probe and the Sends: at least as many as fit the budget in whole
  // (the status reads between the Stalls take clock time of their own, which
  // the budget does not count, so one more may fit).
  EXPECT_GE(sent + 1, KcsBootBudgetMicroseconds / delay);
  EXPECT_LE(sent + 1, KcsBootBudgetMicroseconds / delay + 1);
  EXPECT_EQ(Status(), ChannelPresent | ChannelBudgetSpent);
  EXPECT_LE(Stalls() * KcsPollIntervalMicroseconds, KcsBootBudgetMicroseconds);
  // The BMC logged the last event before it answered; the host had stopped
  // waiting by then.
  EXPECT_EQ(bmc.sel.size(), sent + 1);
  size_t stalls = Stalls();
  EXPECT_EQ(Send(alert_oracle::Same()), EFI_NOT_READY);
  EXPECT_EQ(Stalls(), stalls);
}

}  // namespace
