/*
 * Plays the BMC's end of the KCS interface as a state machine with no timer of its own: it catches
 * up with the virtual clock when the host touches a port. Write latches a byte and its due time.
 * The next Read or Write first calls Advance, which passes a due byte through Take to TakeCommand
 * or TakeData and, once a complete request's delay is over, calls Respond. TakeData gets the reply
 * from Answer when it takes the last request byte, and then hands it out byte by byte as the host
 * acknowledges. Faults switch on by the count of host writes, so that counter drives behaviour as
 * well as reporting it.
 */
#include "sim/KcsBmc.h"

#include <cstdio>

#include "sim/Simulator.h"

namespace sim {

namespace {

std::string ByteText(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

std::string BytesText(const KcsBytes &bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    char item[4];
    std::snprintf(item, sizeof(item), "%02X", byte);
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

// The SEL's clock: seconds of the virtual clock from a fixed day.
constexpr uint32_t SelTimeBase = 0x6A000000;
// Whole seconds only: the division drops the rest, so 2.5 s of virtual clock gives SelTimeBase +
// 2.
uint32_t SelTime() { return SelTimeBase + static_cast<uint32_t>(simhw::ClockPicoseconds() / 1000000000000ULL); }

}  // namespace

KcsBmcModel::KcsBmcModel(uint16_t base) { simhw::MapPorts(base, 2, this); }

// The port bus was given this object's address, so the mapping has to go before the object does.
KcsBmcModel::~KcsBmcModel() { simhw::Unmap(this); }

void KcsBmcModel::SetFault(const KcsFaultPlan &plan) {
  plan_ = plan;
  planBase_ = hostWrites;
}

// If SetFault ran at hostWrites 5 with fromWrite 1, the plan turns active when write 6 is counted.
// Bytes are taken at a later access, so byte 6 is already affected.
bool KcsBmcModel::FaultActive(KcsFault kind) const {
  return plan_.kind == kind && hostWrites >= planBase_ + plan_.fromWrite;
}

uint8_t KcsBmcModel::PeekStatus() const {
  uint8_t state = FaultActive(KcsFault::FrozenState) ? plan_.state : state_;
  // The state fills bits 7 and 6 above the flags: WRITE state with a command byte still waiting
  // reads 0x80 | 0x08 | 0x02 = 0x8A.
  return static_cast<uint8_t>(state << 6 | (commandFlag_ ? 0x08 : 0) | (ibf_ ? 0x02 : 0) | (obf_ ? 0x01 : 0));
}

std::string KcsBmcModel::LogText() const {
  std::string text;
  for (const std::string &line : log) text += line + "\n";
  return text;
}

void KcsBmcModel::LeaveOutput(uint8_t value) {
  log.push_back("left " + ByteText(value));
  Output(value);
}

void KcsBmcModel::Output(uint8_t value) {
  output_ = value;
  obf_ = true;
}

// Dropping every transfer flag leaves GET_STATUS and WRITE_START as the commands that lead out of
// ERROR. The code is kept until the host has read and acknowledged it.
void KcsBmcModel::Fail(uint8_t code) {
  state_ = ErrorState;
  errorCode_ = code;
  transferActive_ = false;
  responding_ = false;
  aborting_ = false;
  reporting_ = false;
  writeEnd_ = false;
  log.push_back("ERROR " + ByteText(code));
}

void KcsBmcModel::Advance() {
  uint64_t now = simhw::ClockPicoseconds();
  // While a response is pending, IBF may be set just to hold the host off, so responding_ keeps
  // the last request byte from being taken twice.
  if (ibf_ && !responding_ && now >= takeAt_ && !FaultActive(KcsFault::StuckIbf)) Take();
  // Tested after Take so that a responseDelay of 0 completes the request and responds within the
  // same access.
  if (responding_ && now >= respondAt_ && !FaultActive(KcsFault::StuckIbf) && !FaultActive(KcsFault::FrozenState)) {
    Respond();
  }
}

void KcsBmcModel::Take() {
  // Cleared before the byte is interpreted, because TakeData may set IBF again to hold the host
  // off.
  ibf_ = false;
  if (FaultActive(KcsFault::FrozenState)) {
    log.push_back("frozen: " + ByteText(input_) + " dropped");
    return;
  }
  if (FaultActive(KcsFault::ErrorState)) {
    // This fault fires once; left active, it would also fail the GET_STATUS that starts the
    // recovery.
    plan_.kind = KcsFault::None;
    Fail(plan_.code);
    return;
  }
  if (commandFlag_) {
    TakeCommand(input_);
  } else {
    TakeData(input_);
  }
}

void KcsBmcModel::TakeCommand(uint8_t code) {
  switch (code) {
    case 0x60:
      log.push_back("GET_STATUS");
      if (FaultActive(KcsFault::IgnoreAbort)) {
        log.push_back("ignored");
        return;
      }
      // After a failure transferActive_ is already false, so the code stored by Fail survives and
      // is the one reported.
      if (transferActive_ || responding_) errorCode_ = 0x01;  // aborted by command
      transferActive_ = false;
      responding_ = false;
      writeEnd_ = false;
      reporting_ = false;
      aborting_ = true;
      state_ = WriteState;
      return;
    case 0x61:
      log.push_back("WRITE_START");
      state_ = WriteState;
      request_.clear();
      writeEnd_ = false;
      aborting_ = false;
      reporting_ = false;
      responding_ = false;
      transferActive_ = true;
      return;
    case 0x62:
      log.push_back("WRITE_END");
      if (state_ != WriteState || aborting_ || !transferActive_) {
        Fail(0x02);
        return;
      }
      // The request is not complete yet: the next data byte is its last, and TakeData answers
      // after storing that one.
      writeEnd_ = true;
      return;
    default:
      log.push_back("command " + ByteText(code));
      Fail(0x02);
  }
}

void KcsBmcModel::TakeData(uint8_t value) {
  log.push_back("data " + ByteText(value));
  switch (state_) {
    case WriteState:
      // The data byte after GET_STATUS is not examined or stored; it just triggers the status
      // code. After Fail(0x02) the host reads 0x02, writes 0x68, then gets a 0x00 byte in IDLE.
      if (aborting_) {
        aborting_ = false;
        reporting_ = true;
        state_ = ReadState;
        Output(errorCode_);
        log.push_back("status code " + ByteText(errorCode_));
        return;
      }
      // Checked before storing, so with a capacity of 40 the 41st byte fails and the 40th is still
      // accepted.
      if (request_.size() >= requestCapacity) {
        Fail(0x06);
        return;
      }
      request_.push_back(value);
      if (!writeEnd_) return;
      writeEnd_ = false;
      // Recorded with an empty response, which Respond fills in; a request whose response never
      // comes out still shows up here.
      exchanges.push_back({request_, {}, 0});
      response_ = Answer(request_);
      responding_ = true;
      // The delay runs from the access that took the byte, not from takeAt_, so a host that polls
      // late also gets its response later.
      respondAt_ = simhw::ClockPicoseconds() + responseDelay;
      if (readStateBeforeResponse) {
        state_ = ReadState;
      } else {
        ibf_ = true;  // held until the response is ready
      }
      return;
    case ReadState:
      if (reporting_) {
        if (value != 0x68) {
          Fail(0x02);
          return;
        }
        reporting_ = false;
        errorCode_ = 0;
        state_ = Idle;
        Output(0x00);
        return;
      }
      if (value != 0x68 || responding_ || !transferActive_) {
        Fail(0x02);
        return;
      }
      // Each 0x68 acknowledges the byte already out. For a 3-byte response, the first two bring
      // out bytes 1 and 2, and the third makes the index 3 and ends in IDLE with a 0x00 byte.
      responseIndex_++;
      exchanges.back().responseBytesRead = responseIndex_;
      if (errorInReadAfter && responseIndex_ == *errorInReadAfter) {
        Fail(0xFF);
        return;
      }
      if (responseIndex_ >= response_.size() || (endReadAfter && responseIndex_ == *endReadAfter)) {
        state_ = Idle;
        transferActive_ = false;
        Output(0x00);
        log.push_back("IDLE");
        return;
      }
      Output(response_[responseIndex_]);
      return;
    case Idle:
      Fail(0x02);
      return;
    case ErrorState:
      log.push_back("ignored in ERROR");
      return;
  }
}

void KcsBmcModel::Respond() {
  responding_ = false;
  ibf_ = false;
  state_ = ReadState;
  responseIndex_ = 0;
  exchanges.back().response = response_;
  log.push_back("response " + BytesText(response_));
  if (errorInReadAfter && *errorInReadAfter == 0) {
    Fail(0xFF);
    return;
  }
  if (response_.empty() || (endReadAfter && *endReadAfter == 0)) {
    state_ = Idle;
    transferActive_ = false;
    Output(0x00);
    log.push_back("IDLE");
    return;
  }
  Output(response_[0]);
}

// Test-supplied answers win in this order: scripted, everyResponse, responseOverride,
// completionCodes. Each returns before the command runs, so none of them adds a SEL record. The
// request must hold at least one byte, which TakeData ensures by storing before it calls.
KcsBytes KcsBmcModel::Answer(const KcsBytes &request) {
  if (!scriptedResponses.empty()) {
    KcsBytes scripted = scriptedResponses.front();
    scriptedResponses.pop_front();
    return scripted;
  }
  if (everyResponse) return *everyResponse;
  uint8_t netFnLun = request[0];
  uint8_t netFn = netFnLun >> 2;
  uint8_t command = request.size() > 1 ? request[1] : 0;
  auto key = std::make_pair(netFn, command);
  auto override = responseOverride.find(key);
  if (override != responseOverride.end()) return override->second;
  // The response's network function is the request's with the low bit set, and the LUN is kept:
  // 0x18 is function 6, LUN 0, and answers as 0x1C.
  KcsBytes response = {static_cast<uint8_t>(((netFn | 1) << 2) | (netFnLun & 3)), command};
  auto code = completionCodes.find(key);
  if (code != completionCodes.end()) {
    response.push_back(code->second);
    return response;
  }
  // A one-byte request has no command, so the start is clamped to the end and data is empty.
  KcsBytes data(request.begin() + (request.size() > 2 ? 2 : request.size()), request.end());
  if (request.size() < 2) {
    response.push_back(0xC7);  // request data length invalid
  } else if (netFn == 0x06 && command == 0x01) {
    // Get Device ID: device 0x20, revision 1, firmware 1.00, IPMI 2.0, a
    // sensor, SDR, SEL, FRU and event receiver device, manufacturer and
    // product 0, no auxiliary revision.
    response.insert(response.end(), {0x00, 0x20, 0x01, 0x01, 0x00, 0x02, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00});
  } else if (netFn == 0x04 && command == 0x02) {
    if (data.size() != 8) {
      response.push_back(0xC7);
    } else {
      SelRecord record = {};
      uint16_t id = NextRecordId();
      uint32_t time = SelTime();
      // Record bytes 0 to 6 are the ID, type and time, low byte first. The event's first byte goes
      // to 7, byte 8 is zero, and its other seven fill 9 to 15.
      uint8_t fields[16] = {static_cast<uint8_t>(id),
                            static_cast<uint8_t>(id >> 8),
                            0x02,
                            static_cast<uint8_t>(time),
                            static_cast<uint8_t>(time >> 8),
                            static_cast<uint8_t>(time >> 16),
                            static_cast<uint8_t>(time >> 24),
                            data[0],
                            0x00,
                            data[1],
                            data[2],
                            data[3],
                            data[4],
                            data[5],
                            data[6],
                            data[7]};
      std::copy(fields, fields + 16, record.bytes);
      sel.push_back(record);
      response.push_back(0x00);
    }
  } else if (netFn == 0x0A && command == 0x44) {
    if (data.size() != 16) {
      response.push_back(0xC7);
    } else {
      SelRecord record = {};
      std::copy(data.begin(), data.end(), record.bytes);
      uint16_t id = NextRecordId();
      // The host's own record ID is overwritten; the assigned one goes back in the response.
      record.bytes[0] = static_cast<uint8_t>(id);
      record.bytes[1] = static_cast<uint8_t>(id >> 8);
      uint8_t type = record.bytes[2];
      // Other record types keep whatever the host put in bytes 3 to 6.
      if (type == 0x02 || (type >= 0xC0 && type <= 0xDF)) {
        uint32_t time = SelTime();
        for (int i = 0; i < 4; i++) record.bytes[3 + i] = static_cast<uint8_t>(time >> (8 * i));
      }
      sel.push_back(record);
      response.insert(response.end(), {0x00, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    }
  } else {
    response.push_back(0xC1);  // invalid command
  }
  return response;
}

// Takes the highest ID rather than the count, so preloaded records may have gaps: 3 and 7 give 8,
// and an empty log gives 1.
uint16_t KcsBmcModel::NextRecordId() const {
  uint16_t highest = 0;
  for (const SelRecord &record : sel) highest = record.RecordId() > highest ? record.RecordId() : highest;
  return static_cast<uint16_t>(highest + 1);
}

uint64_t KcsBmcModel::Read(uint64_t offset, uint8_t) {
  Advance();
  if (FaultActive(KcsFault::Absent)) return 0xFF;
  if (offset == 1) {
    statusReads++;
    return PeekStatus();
  }
  dataReads++;
  // The byte itself stays in output_, so reading again without new output returns the same value.
  obf_ = false;
  return output_;
}

void KcsBmcModel::Write(uint64_t offset, uint8_t, uint64_t value) {
  // Lets a byte that is already due be taken before the new one replaces it; one still waiting
  // after this is logged as an overrun.
  Advance();
  if (FaultActive(KcsFault::Absent)) return;
  hostWrites++;
  if (ibf_) log.push_back("overrun: " + ByteText(input_) + " lost");
  input_ = static_cast<uint8_t>(value);
  commandFlag_ = offset == 1;
  ibf_ = true;
  takeAt_ = simhw::ClockPicoseconds() + takeDelay;
}

}  // namespace sim
