// System management mode for the simulator: EFI_SMM_BASE2_PROTOCOL in the
// boot-services database and an SMM system table with a protocol database
// and an SMRAM pool of its own, so a test can run a library routine as an
// image loaded into SMM runs it.
//
// Every call through the protocol or the table is logged in the simulator's
// call log ("SmmBase2.InSmm", "SmmLocateProtocol <guid>", ...) and checks the
// fault plan of its own name (FailService("SmmLocateProtocol", ...));
// SmmAllocatePool also counts as an allocation attempt and obeys the
// AllocationFault plan, so a failure sweep reaches it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "uefi/Smm.h"

namespace sim {

// A callback registration of SmmRegisterProtocolNotify.
struct SmmNotifyInfo {
  uint64_t id;
  EFI_GUID protocol;
  EFI_SMM_NOTIFY_FN function;
  bool live;       // false once cancelled with a NULL function
  unsigned calls;  // how often the function ran
};

// A buffer of the SMRAM pool.
struct SmramAllocation {
  uint64_t serial;
  void *address;
  size_t size;
  EFI_MEMORY_TYPE type;
  bool testOwned;
};

class SmmModel {
 public:
  explicit SmmModel(Simulator &sim);
  ~SmmModel();
  SmmModel(const SmmModel &) = delete;
  SmmModel &operator=(const SmmModel &) = delete;

  EFI_SMM_BASE2_PROTOCOL *Base2() { return &base2_.protocol; }
  EFI_SMM_SYSTEM_TABLE2 *SystemTable() { return &table_; }
  EFI_HANDLE base2Handle = nullptr;  // the handle carrying Base2 in the boot database

  // What InSmm reports. GetSmstLocation answers EFI_UNSUPPORTED outside SMM.
  bool inSmm = true;
  // When set, a GetSmstLocation that fails (its fault plan, or outside SMM)
  // first writes this value into the caller's output, as firmware may do
  // before it reports the failure.
  std::optional<EFI_SMM_SYSTEM_TABLE2 *> smstWrittenOnFailure;

  // --- The SMM protocol database (test side: not logged; notifies run) -----
  EFI_HANDLE InstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  void *ProtocolOn(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  std::vector<SmmNotifyInfo> Notifies() const;
  std::string HandleLabel(const void *handle) const;  // "smm-handle#2"

  // --- SMRAM -----------------------------------------------------------------
  std::vector<SmramAllocation> LiveAllocations() const;
  // Live SMRAM buffers that are neither an interface in the SMM database nor
  // marked as the test's own.
  std::vector<SmramAllocation> Leaks() const;
  void MarkTestOwned(const void *buffer);

  struct Impl;
  Impl &impl() { return *impl_; }

 private:
  struct Base2Instance {
    EFI_SMM_BASE2_PROTOCOL protocol;
    SmmModel *model;
  } base2_;
  EFI_SMM_SYSTEM_TABLE2 table_{};
  UINTN saveStateSize_ = 0;
  VOID *saveState_ = nullptr;
  std::unique_ptr<Impl> impl_;
  friend SmmModel &FromBase2(const EFI_SMM_BASE2_PROTOCOL *);
};

// Installs EFI_SMM_BASE2_PROTOCOL on a new handle of the boot database.
// The SMM table's services have no context: they act on the SMM of the
// first Base2 installed in the current simulator.
SmmModel &InstallSmm(Simulator &sim, bool inSmm = true);
// The SMM of sim (the first EFI_SMM_BASE2_PROTOCOL in its boot database), or
// NULL when it has none.
SmmModel *SmmOf(Simulator &sim);

}  // namespace sim
