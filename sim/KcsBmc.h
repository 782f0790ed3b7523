// A BMC behind an IPMI KCS system interface, on the host hardware's port
// bus (hw/host/SimHardware.h): the data register at the base, the status
// (read) and command (write) register at base + 1, and the BMC's side of
// the KCS state machine as its firmware runs it. Behind it a small BMC
// answers Get Device ID, logs Platform Event Messages and Add SEL Entry
// records in its System Event Log, and answers every other request with
// completion code 0xC1 (invalid command).
//
// Time is the hardware's virtual clock: the BMC takes each byte the host
// writes after takeDelay, and its response is ready responseDelay after the
// last request byte; until then the host sees IBF set (or, with
// readStateBeforeResponse, READ state with the output buffer empty, as
// QEMU's KCS device shows a response still on its way).
//
// Fault plans make it misbehave from the nth host write on (counted from
// when the plan is set), and the response knobs garble what it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/host/SimHardware.h"

namespace sim {

using KcsBytes = std::vector<uint8_t>;

// One record of the System Event Log, 16 bytes as Get SEL Entry returns it.
struct SelRecord {
  uint8_t bytes[16];
  uint16_t RecordId() const { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
  uint8_t Type() const { return bytes[2]; }
};

// One request the BMC read completely, and the response it started to send.
struct KcsExchangeRecord {
  KcsBytes request;
  KcsBytes response;
  size_t responseBytesRead = 0;  // how many the host took before the transfer ended
};

enum class KcsFault {
  None,
  Absent,       // every read answers 0xFF and writes vanish: no device decodes the ports
  StuckIbf,     // the BMC stops taking bytes: IBF stays set
  FrozenState,  // the BMC takes every byte (IBF clears) and does nothing: the state stays `state`
  ErrorState,   // the BMC takes the byte and goes to the ERROR state with status code `code`
  IgnoreAbort,  // GET_STATUS/ABORT is taken but ignored: the interface stays in ERROR
};

struct KcsFaultPlan {
  KcsFault kind = KcsFault::None;
  unsigned fromWrite = 1;  // from the nth host write after SetFault on (1: the next one; 0: at once)
  uint8_t state = 2;       // FrozenState: the state shown (0 IDLE, 1 READ, 2 WRITE, 3 ERROR)
  uint8_t code = 0xFF;     // ErrorState: the status code the error exit reads
};

class KcsBmcModel : public simhw::Device {
 public:
  explicit KcsBmcModel(uint16_t base = 0x0CA2);
  ~KcsBmcModel() override;
  KcsBmcModel(const KcsBmcModel &) = delete;
  KcsBmcModel &operator=(const KcsBmcModel &) = delete;

  // --- Timing (picoseconds of the virtual clock) ------------------------------
  uint64_t takeDelay = 0;
  uint64_t responseDelay = 50000000;  // 50 us
  bool readStateBeforeResponse = false;

  // --- Faults -----------------------------------------------------------------
  void SetFault(const KcsFaultPlan &plan);
  // Completion code answered for one request (network function, command).
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> completionCodes;
  // For one request: these bytes are answered instead of the response.
  std::map<std::pair<uint8_t, uint8_t>, KcsBytes> responseOverride;
  // The next requests are answered with these bytes, one each, in order
  // (the fuzz target's way in); then everyResponse, or the BMC's own.
  std::deque<KcsBytes> scriptedResponses;
  // Every response is answered as these bytes.
  std::optional<KcsBytes> everyResponse;
  // The BMC ends the read phase (IDLE) after this many response bytes.
  std::optional<size_t> endReadAfter;
  // The BMC goes to ERROR (code 0xFF) after this many response bytes.
  std::optional<size_t> errorInReadAfter;
  // The longest request the BMC takes; a longer one is a length error.
  size_t requestCapacity = 40;

  // --- What happened ------------------------------------------------------------
  std::vector<KcsExchangeRecord> exchanges;
  // The log; a test may fill it with an earlier boot's records (a new
  // record takes the ID after the highest).
  std::vector<SelRecord> sel;
  // One line per event of the BMC's state machine ("WRITE_START", "data 0x18",
  // "response 1C 02 00", "ERROR 0x02", "GET_STATUS", "status code 0x01", ...).
  std::vector<std::string> log;
  unsigned statusReads = 0;
  unsigned dataReads = 0;
  unsigned hostWrites = 0;  // command and data writes
  // The BMC puts a byte into its output buffer unasked (as one with a
  // message for system software may), leaving the state as it is.
  void LeaveOutput(uint8_t value);
  // The interface's status as the host would read it now (no time passes).
  uint8_t PeekStatus() const;
  std::string LogText() const;

  uint64_t Read(uint64_t offset, uint8_t width) override;
  void Write(uint64_t offset, uint8_t width, uint64_t value) override;

 private:
  enum State : uint8_t { Idle = 0, ReadState = 1, WriteState = 2, ErrorState = 3 };
  void Advance();
  void Take();
  void TakeCommand(uint8_t code);
  void TakeData(uint8_t value);
  void Fail(uint8_t code);
  void Respond();
  KcsBytes Answer(const KcsBytes &request);
  void Output(uint8_t value);
  bool FaultActive(KcsFault kind) const;
  uint16_t NextRecordId() const;

  State state_ = Idle;
  bool obf_ = false;
  bool ibf_ = false;
  bool commandFlag_ = false;
  uint8_t input_ = 0;
  uint8_t output_ = 0;
  uint64_t takeAt_ = 0;
  bool responding_ = false;  // the request is complete, the response not yet out
  uint64_t respondAt_ = 0;
  bool writeEnd_ = false;
  bool aborting_ = false;   // GET_STATUS/ABORT taken, the 0 byte next
  bool reporting_ = false;  // the status code is out, READ next
  bool transferActive_ = false;
  uint8_t errorCode_ = 0;
  KcsBytes request_;
  KcsBytes response_;
  size_t responseIndex_ = 0;
  KcsFaultPlan plan_;
  unsigned planBase_ = 0;
};

}  // namespace sim
