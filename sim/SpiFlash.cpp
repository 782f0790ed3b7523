/*
 * Serves flash identification reads through a protocol structure whose function pointers lead back
 * to a C++ model. The constructor fills the structure, an install function publishes it and keeps
 * its handle, and a call then travels from This through ModelOf to the model's bytes and call
 * list. Separate builders produce bytes that can be assigned to `sfdp`: BasicFlashTable makes the
 * table and BuildSfdp places it behind a header.
 */
#include "sim/SpiFlash.h"

#include "sim/SimulatorImpl.h"
#include "sim/Smm.h"

namespace sim {

namespace {

// The cast holds only while `protocol` is the first member of Instance, so that both share one
// address.
SpiFlashAccessModel &ModelOf(SPI_FLASH_ACCESS_PROTOCOL *This) {
  return *reinterpret_cast<SpiFlashAccessModel::Instance *>(This)->model;
}

EFI_STATUS EFIAPI ReadSfdp(SPI_FLASH_ACCESS_PROTOCOL *This, UINT8 Component, UINT32 Address, UINT32 ByteCount,
                           UINT8 *Buffer) {
  const char *member = "SpiFlashAccess.ReadSfdp";
  Simulator &s = CurrentSimulator(member);
  s.Log(member, HexText(Address) + " " + std::to_string(ByteCount));
  EFI_STATUS status = s.Fault(member);
  // Without This there is no model to reach, so the call leaves no entry in `calls`, though the
  // log and the fault plan have already seen it.
  if (This == nullptr) {
    s.NoteMisuse(std::string(member) + " without its interface pointer");
    return EFI_INVALID_PARAMETER;
  }
  SpiFlashAccessModel &m = ModelOf(This);
  if (!EFI_ERROR(status) && Buffer == nullptr) status = EFI_INVALID_PARAMETER;
  if (!EFI_ERROR(status)) {
    for (UINT32 i = 0; i < ByteCount; i++) {
      // The sum is 64 bits wide so that it cannot wrap: address 0xFFFFFFFF plus 1 stays past the
      // end and reads 0xFF, not sfdp[0].
      uint64_t at = static_cast<uint64_t>(Address) + i;
      Buffer[i] = at < m.sfdp.size() ? m.sfdp[at] : 0xFF;
    }
  }
  m.calls.push_back({"ReadSfdp", Component, Address, ByteCount, status});
  return status;
}

EFI_STATUS EFIAPI ReadJedecId(SPI_FLASH_ACCESS_PROTOCOL *This, UINT8 Component, UINT32 ByteCount, UINT8 *Buffer) {
  const char *member = "SpiFlashAccess.ReadJedecId";
  Simulator &s = CurrentSimulator(member);
  s.Log(member, std::to_string(ByteCount));
  EFI_STATUS status = s.Fault(member);
  if (This == nullptr) {
    s.NoteMisuse(std::string(member) + " without its interface pointer");
    return EFI_INVALID_PARAMETER;
  }
  SpiFlashAccessModel &m = ModelOf(This);
  if (!EFI_ERROR(status) && Buffer == nullptr) status = EFI_INVALID_PARAMETER;
  if (!EFI_ERROR(status)) {
    for (UINT32 i = 0; i < ByteCount; i++) Buffer[i] = i < m.jedecId.size() ? m.jedecId[i] : 0xFF;
  }
  m.calls.push_back({"ReadJedecId", Component, 0, ByteCount, status});
  return status;
}

SIM_UNPROVIDED(SpiFlashAccess_Member1)
SIM_UNPROVIDED(SpiFlashAccess_Member2)
SIM_UNPROVIDED(SpiFlashAccess_Member3)
SIM_UNPROVIDED(SpiFlashAccess_Member4)
#undef SIM_UNPROVIDED

}  // namespace

SpiFlashAccessModel::SpiFlashAccessModel() {
  instance_.protocol.Member1 = reinterpret_cast<VOID *>(UnprovidedSpiFlashAccess_Member1);
  instance_.protocol.Member2 = reinterpret_cast<VOID *>(UnprovidedSpiFlashAccess_Member2);
  instance_.protocol.Member3 = reinterpret_cast<VOID *>(UnprovidedSpiFlashAccess_Member3);
  instance_.protocol.Member4 = reinterpret_cast<VOID *>(UnprovidedSpiFlashAccess_Member4);
  instance_.protocol.ReadSfdp = ReadSfdp;
  instance_.protocol.ReadJedecId = ReadJedecId;
  // The back pointer is this object's own address, so the model must stay in place while its
  // protocol is in use.
  instance_.model = this;
}

size_t SpiFlashAccessModel::Count(const std::string &member) const {
  size_t n = 0;
  for (const SpiFlashCall &c : calls) n += c.member == member ? 1 : 0;
  return n;
}

SpiFlashAccessModel &InstallSpiFlashAccess(Simulator &sim) {
  SpiFlashAccessModel &m = sim.Own<SpiFlashAccessModel>();
  m.handle = sim.InstallProtocol(nullptr, SpiFlashAccessProtocolGuid, m.Protocol());
  return m;
}

SpiFlashAccessModel &InstallSmmSpiFlashAccess(Simulator &sim, SmmModel &smm) {
  SpiFlashAccessModel &m = sim.Own<SpiFlashAccessModel>();
  m.handle = smm.InstallProtocol(nullptr, SmmSpiFlashAccessProtocolGuid, m.Protocol());
  return m;
}

Bytes BuildSfdp(const SfdpLayout &layout) {
  size_t end = layout.tablePointer + layout.table.size() * 4;
  // At least 16 bytes, so the fixed header writes below fit even with no table; nine double words
  // at 0x30 give 48 + 36 = 84.
  Bytes bytes(end > 16 ? end : 16, 0xFF);
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(layout.signature >> (8 * i));
  bytes[4] = layout.minorRevision;
  bytes[5] = layout.majorRevision;
  bytes[6] = 0;     // one parameter header
  bytes[7] = 0xFF;  // access protocol: legacy
  bytes[8] = 0x00;  // parameter ID LSB: basic flash parameters
  bytes[9] = layout.minorRevision;
  bytes[10] = layout.majorRevision;
  // Taken from the layout, not from table.size(), so the two can differ.
  bytes[11] = layout.tableLength;
  for (int i = 0; i < 3; i++) bytes[12 + i] = static_cast<uint8_t>(layout.tablePointer >> (8 * i));
  bytes[15] = 0xFF;  // parameter ID MSB
  for (size_t d = 0; d < layout.table.size(); d++) {
    for (int i = 0; i < 4; i++)
      bytes[layout.tablePointer + d * 4 + i] = static_cast<uint8_t>(layout.table[d] >> (8 * i));
  }
  return bytes;
}

std::vector<uint32_t> BasicFlashTable(uint8_t first, uint8_t eraseOpcode, uint32_t density, size_t dwords) {
  std::vector<uint32_t> table(dwords < 2 ? 2 : dwords);
  // A first byte of 0xE5 with erase opcode 0x20 gives 0xFFF120E5; BuildSfdp stores the low byte
  // first.
  table[0] = 0xFFF10000u | static_cast<uint32_t>(eraseOpcode) << 8 | first;
  table[1] = density;
  for (size_t d = 2; d < table.size(); d++) table[d] = 0xA5000000u | static_cast<uint32_t>(d);
  return table;
}

}  // namespace sim
