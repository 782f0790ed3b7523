/*
 * Computes SHA-256 with libcrypto and serves it through a protocol table whose members are plain
 * functions. Firmware calls a member with the interface pointer; ModelOf takes that back to the
 * HashModel, whose settings shape the answer and whose calls vector receives the record. Both
 * members follow the same path: find the current simulator, log, check the arguments, consult the
 * fault plan, then the algorithm, and only then write a result. The order matters, because a
 * refusal or an injected fault has to leave the caller's memory untouched.
 */
#include "sim/Hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/SimulatorImpl.h"

namespace sim {

namespace {

[[noreturn]] void CryptoFailed() {
  std::fprintf(stderr, "sim: libcrypto failed to compute SHA-256\n");
  std::abort();
}

}  // namespace

// Starting the digest again with EVP_DigestInit_ex2 is what makes the kept context reusable:
// nothing carries over from the thread's previous message. A libcrypto failure ends the process,
// so callers get 32 bytes or no return at all.
Bytes Sha256(const void *data, size_t size) {
  // The algorithm is fetched from libcrypto's provider once and one context
  // per thread is reused: EVP_Digest looks the algorithm up and allocates a
  // context on every call, which cost more than hashing a small region. Both
  // live as long as the process.
  static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local EVP_MD_CTX *const context = EVP_MD_CTX_new();
  if (sha256 == nullptr || context == nullptr) CryptoFailed();
  Bytes digest(EFI_SHA256_HASH_SIZE);
  unsigned int length = 0;
  // An empty vector may have a null data(), so size 0 is hashed from a real address of which no
  // byte is read.
  static const uint8_t nothing = 0;
  if (EVP_DigestInit_ex2(context, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context, size == 0 ? &nothing : data, size) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != EFI_SHA256_HASH_SIZE) {
    CryptoFailed();
  }
  return digest;
}

HashModel &ModelOf(const EFI_HASH_PROTOCOL *This) {
  // The protocol is the first member of its instance, which names the model.
  return *reinterpret_cast<const HashModel::Instance *>(This)->model;
}

namespace {

std::string AlgorithmText(const EFI_GUID *algorithm) {
  return algorithm == nullptr ? std::string("(null)") : GuidText(*algorithm);
}

bool IsSha256(const EFI_GUID *algorithm) {
  return algorithm != nullptr && SameGuid(*algorithm, EFI_HASH_ALGORITHM_SHA256_GUID);
}

EFI_STATUS EFIAPI GetHashSize(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, UINTN *HashSize) {
  Simulator &s = CurrentSimulator("Hash.GetHashSize");
  s.Log("Hash.GetHashSize", AlgorithmText(HashAlgorithm));
  // Without This there is no model to record into, so such a call shows up in the log and the
  // misuse list but not in calls.
  if (This == nullptr) {
    s.NoteMisuse("Hash.GetHashSize without an interface pointer");
    return EFI_INVALID_PARAMETER;
  }
  HashModel &m = ModelOf(This);
  // A null algorithm is recorded as an all-zero GUID, since there is nothing to copy.
  HashCall call{false, HashAlgorithm == nullptr ? EFI_GUID{} : *HashAlgorithm, false, nullptr, 0, nullptr, EFI_SUCCESS};
  if (HashAlgorithm == nullptr || HashSize == nullptr) {
    call.status = EFI_INVALID_PARAMETER;
  } else if (EFI_ERROR(call.status = s.Fault("Hash.GetHashSize"))) {
  } else if (!IsSha256(HashAlgorithm)) {
    call.status = EFI_UNSUPPORTED;
  } else {
    *HashSize = m.reportedSize.value_or(EFI_SHA256_HASH_SIZE);
  }
  m.calls.push_back(call);
  return call.status;
}

EFI_STATUS EFIAPI Hash(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, BOOLEAN Extend,
                       const UINT8 *Message, UINT64 MessageSize, EFI_HASH_OUTPUT *Output) {
  Simulator &s = CurrentSimulator("Hash.Hash");
  s.Log("Hash.Hash", AlgorithmText(HashAlgorithm) + " extend=" + (Extend ? "1 " : "0 ") +
                         HexText(reinterpret_cast<uint64_t>(Message)) + " size=" + std::to_string(MessageSize));
  if (This == nullptr) {
    s.NoteMisuse("Hash.Hash without an interface pointer");
    return EFI_INVALID_PARAMETER;
  }
  HashModel &m = ModelOf(This);
  UINT8 *digest = Output == nullptr ? nullptr : Output->Digest;
  HashCall call{
      true,       HashAlgorithm == nullptr ? EFI_GUID{} : *HashAlgorithm, Extend != 0, Message, MessageSize, digest,
      EFI_SUCCESS};
  // Only a pool buffer has a size the simulator knows; for a digest elsewhere, such as on the
  // stack, the lookup finds nothing and the size check is passed over.
  const Allocation *buffer = digest == nullptr ? nullptr : s.FindAllocation(digest);
  if (HashAlgorithm == nullptr || Output == nullptr || digest == nullptr || (Message == nullptr && MessageSize != 0)) {
    call.status = EFI_INVALID_PARAMETER;
  } else if (buffer != nullptr && buffer->size < EFI_SHA256_HASH_SIZE) {
    s.NoteMisuse("Hash.Hash into a pool buffer of " + std::to_string(buffer->size) + " bytes");
    call.status = EFI_INVALID_PARAMETER;
  } else if (m.readable && !m.readable(Message, MessageSize)) {
    s.NoteMisuse("Hash.Hash of memory outside what the platform maps: " + HexText(reinterpret_cast<uint64_t>(Message)) +
                 " size " + std::to_string(MessageSize));
    call.status = EFI_INVALID_PARAMETER;
  } else if (EFI_ERROR(call.status = s.Fault("Hash.Hash"))) {
  } else if (!IsSha256(HashAlgorithm) || Extend) {
    call.status = EFI_UNSUPPORTED;
  } else {
    Bytes result = Sha256(Message, static_cast<size_t>(MessageSize));
    std::memcpy(digest, result.data(), result.size());
  }
  m.calls.push_back(call);
  return call.status;
}

}  // namespace

// instance_.model holds this model's address, so the model must not move while the protocol is in
// use.
HashModel::HashModel() {
  instance_.protocol.GetHashSize = sim::GetHashSize;
  instance_.protocol.Hash = sim::Hash;
  instance_.model = this;
}

size_t HashModel::HashCalls() const {
  size_t count = 0;
  for (const HashCall &c : calls) count += c.hash ? 1 : 0;
  return count;
}

HashModel &NewHashProtocol(Simulator &sim) { return sim.Own<HashModel>(); }

HashModel &InstallHashProtocol(Simulator &sim) {
  HashModel &m = NewHashProtocol(sim);
  m.handle = sim.InstallProtocol(nullptr, EFI_HASH_PROTOCOL_GUID, m.Protocol());
  return m;
}

}  // namespace sim
