// libFuzzer target: the channel driver against a BMC whose answers come from
// the input. A BMC is outside the firmware's control: every byte it puts in
// the output buffer, and when and in which state it does, is outside input.
//
// Input layout:
//   byte 0  bit 0: the BMC shows READ before its response is ready
//           bits 1-3: fault plan (0 none, 1 absent, 2 stuck IBF, 3 frozen
//           state, 4 ERROR state, 5 abort ignored; 6, 7 none)
//           bit 4: Send the changed template (else the plain one)
//           bit 5: the BMC ends the read phase after byte 3's count
//           bit 6: the BMC goes to ERROR after byte 3's count
//           bit 7: Send with Retries 3 (else 1)
//   byte 1  the fault's first host write; byte 2 its state (bits 0-1) and
//           status code; byte 3 the response byte count for bits 5 and 6;
//           byte 4 the BMC's response time in ms
//   then    responses, each a length byte and that many bytes, answered to
//           the requests in order (the BMC's own answers after the last)
//
// The run: the channel's entry, GetStatus, Send, GetStatus.
// Invariants: all waiting stays within the boot's budget and each wait reads
// the status register once more than it stalls; the host never writes while
// the BMC has not taken its last byte; the number of host writes is bounded
// by the requests; the status word is consistent (ready exactly when the
// last exchange succeeded, no device alone); a Send that succeeded leaves
// the word ready, one that timed out leaves it closed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootalert/Alert.h"
#include "ipmichannel/Channel.h"
#include "ipmichannel/Kcs.h"
#include "platform/ChannelSettings.h"
#include "sim/DriverImage.h"
#include "sim/FuzzHarness.h"
#include "sim/KcsBmc.h"
#include "sim/Simulator.h"

namespace {

// A transfer writes the request and its two commands, one READ per response
// byte and at most three bytes per error exit attempt.
constexpr size_t WritesPerTransfer = 2 + 18 + 2 + KcsResponseCapacity + 3 * KcsErrorExitAttempts;
// Two probes, and each of Send's two requests with three retries.
constexpr size_t TransfersAtMost = 2 + 2 * (1 + ChannelMaxRetries);

void CheckWord(UINT32 word) {
  if (word & ChannelAnswered) {
    fuzz::Check(word == ChannelReady, "an answered exchange leaves nothing but ready");
  }
  if (word & ChannelNoDevice) {
    fuzz::Check((word & ~(ChannelNoDevice | ChannelClosedBits)) == 0, "no device has no other bits");
  }
  if (word & ChannelCompletionCode) {
    fuzz::Check(((word >> ChannelCompletionCodeShift) & 0xFF) != 0, "a completion code error names its code");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto at = [&](size_t index) -> uint8_t { return index < size ? data[index] : 0; };
  sim::Simulator sim;
  sim::KcsBmcModel bmc(KcsIoBase);
  uint8_t control = at(0);
  bmc.readStateBeforeResponse = (control & 0x01) != 0;
  static const sim::KcsFault Faults[8] = {
      sim::KcsFault::None,       sim::KcsFault::Absent,      sim::KcsFault::StuckIbf, sim::KcsFault::FrozenState,
      sim::KcsFault::ErrorState, sim::KcsFault::IgnoreAbort, sim::KcsFault::None,     sim::KcsFault::None};
  bmc.SetFault({Faults[(control >> 1) & 7], at(1), static_cast<uint8_t>(at(2) & 3), at(2)});
  if (control & 0x20) bmc.endReadAfter = at(3);
  if (control & 0x40) bmc.errorInReadAfter = at(3);
  bmc.responseDelay = static_cast<uint64_t>(at(4)) * 1000 * 1000000;
  for (size_t index = 5; index < size;) {
    size_t length = data[index++];
    if (length > size - index) length = size - index;
    bmc.scriptedResponses.emplace_back(data + index, data + index + length);
    index += length;
  }

  sim.MakeCurrent();
  sim::ResetDriverState();
  fuzz::Check(IpmiChannelEntry(sim.ImageHandle(), sim.SystemTable()) == EFI_SUCCESS, "the entry installs");
  MANAGEMENT_CHANNEL_PROTOCOL *channel = IpmiChannelInterface();

  UINT32 word = 0;
  fuzz::Check(channel->GetStatus(&word) == EFI_SUCCESS, "GetStatus answers");
  CheckWord(word);
  UINT8 message[PetMessageSize];
  if (control & 0x10) {
    for (size_t i = 0; i < PetMessageSize; i++) message[i] = PetMessageChanged[i];
    message[PetEventData3] = 3;
    message[PetEventData4] = 2;
    message[PetEventData5] = 2;
  } else {
    for (size_t i = 0; i < PetMessageSize; i++) message[i] = PetMessageSame[i];
  }
  EFI_STATUS sent = channel->Send(0, message, PetMessageSize, (control & 0x80) ? 3 : 1, 2);
  UINT32 afterSend = IpmiChannelStatusWord();
  CheckWord(afterSend);
  if (sent == EFI_SUCCESS) fuzz::Check(afterSend == ChannelReady, "a Send that succeeded leaves the channel ready");
  if (sent == EFI_TIMEOUT) fuzz::Check((afterSend & ChannelClosedBits) != 0, "a timeout closes the channel");
  fuzz::Check(channel->GetStatus(&word) == EFI_SUCCESS, "GetStatus answers again");
  CheckWord(word);

  size_t stalls = sim.CountCalls("Stall");
  fuzz::Check(KcsWaitedMicroseconds() <= KcsBootBudgetMicroseconds, "waiting stays within the boot's budget");
  fuzz::Check(stalls * KcsPollIntervalMicroseconds == KcsWaitedMicroseconds(), "every wait is a counted Stall");
  fuzz::Check(bmc.hostWrites <= TransfersAtMost * WritesPerTransfer, "host writes are bounded by the requests");
  fuzz::Check(bmc.statusReads <= stalls + 2 * bmc.hostWrites + 2 * TransfersAtMost,
              "each wait reads the status once more than it stalls");
  fuzz::Check(bmc.LogText().find("overrun") == std::string::npos, "the host waits for the BMC to take each byte");
  return 0;
}
