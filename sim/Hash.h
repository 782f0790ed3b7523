// EFI_HASH_PROTOCOL for the simulator: SHA-256 computed with OpenSSL's
// libcrypto over the memory the caller names, as firmware reads it.
//
// GetHashSize answers 32 for SHA-256 (or reportedSize, to play firmware that
// gets it wrong) and EFI_UNSUPPORTED for any other algorithm. Hash accepts
// SHA-256 with Extend FALSE only (Extend TRUE: EFI_UNSUPPORTED), refuses a
// NULL This, algorithm or output, a NULL message of non-zero size and a NULL
// digest pointer in the output (EFI_INVALID_PARAMETER); it writes the 32-byte
// digest into the buffer the output points to. A digest buffer that is one
// of the simulator's pool buffers and smaller than 32 bytes, and a message
// that `readable` rejects, are refused the same way and noted as misuse,
// without touching either.
//
// Every call is logged ("Hash.GetHashSize <algorithm>", "Hash.Hash
// <algorithm> extend=0 0x<message> size=<n>"), recorded in `calls`, and
// checks the fault plan of its name: a failing call writes nothing.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "sim/Simulator.h"
#include "uefi/Hash.h"

namespace sim {

// SHA-256 of size bytes at data.
Bytes Sha256(const void *data, size_t size);
inline Bytes Sha256(const Bytes &bytes) { return Sha256(bytes.data(), bytes.size()); }

struct HashCall {
  bool hash;  // false: GetHashSize
  EFI_GUID algorithm;
  bool extend;
  const UINT8 *message;
  UINT64 messageSize;
  UINT8 *digest;  // the buffer the output pointed to
  EFI_STATUS status;
};

class HashModel {
 public:
  HashModel();
  HashModel(const HashModel &) = delete;
  HashModel &operator=(const HashModel &) = delete;

  EFI_HASH_PROTOCOL *Protocol() { return &instance_.protocol; }
  EFI_HANDLE handle = nullptr;  // set by InstallHashProtocol

  std::vector<HashCall> calls;
  size_t HashCalls() const;  // Hash calls, failed ones included
  // What GetHashSize reports for SHA-256 instead of 32.
  std::optional<UINTN> reportedSize;
  // When set, a message it rejects is not read (see above).
  std::function<bool(const UINT8 *message, UINT64 size)> readable;

 private:
  struct Instance {
    EFI_HASH_PROTOCOL protocol;
    HashModel *model;
  } instance_;
  friend HashModel &ModelOf(const EFI_HASH_PROTOCOL *);
};

// A new instance, not installed (install it in the boot-services or the SMM
// protocol database yourself).
HashModel &NewHashProtocol(Simulator &sim);
// A new instance installed on a new handle of the boot-services database.
HashModel &InstallHashProtocol(Simulator &sim);

}  // namespace sim
