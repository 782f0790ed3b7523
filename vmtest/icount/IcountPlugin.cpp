// The instruction counter: a QEMU TCG plugin (interface version 1) that
// counts every instruction the guest executes, and every instruction
// executed inside the driver image by its offset in the image, between
// the marker instructions of the launcher and the stand-in
// (vmtest/icount/Markers.h).
//
// How it counts, exactly:
//   - each translated instruction gets an inline add of 1 to the total;
//     inline adds run each time the instruction starts, and QEMU replays an
//     instruction cut short by an I/O access without instrumenting it again,
//     so the total is the number of instructions executed;
//   - once the driver image's base and size have been handed over (value
//     markers), each instruction inside the image also gets an inline add to
//     its own counter (one per offset), and its bytes as translated are kept
//     (the harness compares them with the image file);
//   - a span marker, or a split boundary, records an event: the total and a
//     copy of the image's counters at that moment. A span's figures are the
//     differences of two events.
// A split (argument split=NAME:BEGIN:LO:HI, offsets in hex) records NAME-begin
// when the instruction at offset BEGIN executes and NAME-end at the next
// instruction executed in [LO, HI): a step from its entry to the return into
// the loop that called it. With split=NAME:BEGIN:LO:HI:ret the end is the
// next return instruction executed in [LO, HI): a function from its entry to
// its own return.
//
// Output (argument out=FILE), written when QEMU exits, sorted and free of
// host addresses, so two runs of the same boot give the same file:
//   bda-icount 1
//   image base=0x... size=0x...
//   split NAME begin=0x... end=0x...-0x...[ at-return]
//   event INDEX NAME total=N image=N      one line per event, in order, each
//   at 0xOFFSET COUNT                     followed by the image counts from
//                                         it to the next event (nonzero only)
//   insn 0xOFFSET SIZE HEX                every image instruction translated
//   retranslated 0xOFFSET SIZE HEX        one translated again with other bytes
//   end total=N image=N markers=N unknown=N ignored-images=N partial-views=N
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "vmtest/icount/Markers.h"
#include "vmtest/icount/QemuPlugin.h"

extern "C" {
__attribute__((visibility("default"))) extern const int qemu_plugin_version;
const int qemu_plugin_version = 1;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                                               char **argv);
}

namespace {

struct Event {
  std::string Name;
  uint64_t Total;
  std::vector<uint64_t> Counts;  // the image's counters then (empty before the image is known)
};

struct Split {
  std::string Name;
  uint64_t Begin, Low, High;
  bool AtReturn;  // ends at a return instruction in [Low, High) rather than at any instruction there
  bool Open;
};

struct TranslatedInsn {
  uint32_t Size;
  std::string Bytes;
};

enum CallbackKind : uint64_t { KindMarker = 1, KindSplitBegin = 2, KindSplitEnd = 3 };

// The plugin's state lives on the heap and is never destroyed: QEMU calls
// the exit callback from its own atexit handler, which may run after this
// library's static destructors.
struct State {
  uint64_t Total = 0;
  uint64_t ImageBase = 0, ImageSize = 0;
  bool ImageKnown = false;
  std::vector<uint64_t> Counts;  // allocated once: translated code holds pointers into it
  uint64_t Value = 0;
  unsigned ValueBits = 0;
  uint64_t PendingBase = 0;
  bool PendingBaseSet = false;
  uint64_t MarkersExecuted = 0, UnknownMarkers = 0, IgnoredImages = 0, PartialViews = 0;
  std::vector<Event> Events;
  std::vector<Split> Splits;
  std::map<uint64_t, TranslatedInsn> Insns;
  std::map<uint64_t, std::vector<TranslatedInsn>> Retranslated;
  std::string OutPath;
  bool Written = false;
};
State &St = *new State;

const char *MarkerName(unsigned Number) {
  static const struct {
    unsigned Number;
    const char *Name;
  } Names[] = {
      {IcountDriverLoad + IcountLoadBegin, "driver-load"},
      {IcountDriverLoad + IcountStartBegin, "driver-start"},
      {IcountDriverLoad + IcountStartEnd, "driver-started"},
      {IcountBaselineLoad + IcountLoadBegin, "baseline-load"},
      {IcountBaselineLoad + IcountStartBegin, "baseline-start"},
      {IcountBaselineLoad + IcountStartEnd, "baseline-started"},
      {IcountBaselineWarmLoad + IcountLoadBegin, "baseline-warm-load"},
      {IcountBaselineWarmLoad + IcountStartBegin, "baseline-warm-start"},
      {IcountBaselineWarmLoad + IcountStartEnd, "baseline-warm-started"},
      {IcountBaselineSignal + IcountSignalBegin, "baseline-signal"},
      {IcountBaselineSignal + IcountSignalEnd, "baseline-signalled"},
      {IcountDriverSignal + IcountSignalBegin, "driver-signal"},
      {IcountDriverSignal + IcountSignalEnd, "driver-signalled"},
      {IcountAgainSignal + IcountSignalBegin, "again-signal"},
      {IcountAgainSignal + IcountSignalEnd, "again-signalled"},
      {IcountHandlerBegin, "handler-begin"},
      {IcountHandlerEnd, "handler-end"},
      {IcountDispatchBegin, "dispatch-begin"},
      {IcountDispatchEnd, "dispatch-end"},
  };
  for (const auto &Entry : Names) {
    if (Entry.Number == Number) return Entry.Name;
  }
  return nullptr;
}

void Record(const std::string &Name) {
  St.Events.push_back(Event{Name, St.Total, St.ImageKnown ? St.Counts : std::vector<uint64_t>()});
}

void Latch(unsigned Number) {
  bool Whole = St.ValueBits == 64;
  St.ValueBits = 0;
  if (!Whole) {
    St.UnknownMarkers++;
    return;
  }
  if (Number == IcountLatchImageBase) {
    St.PendingBase = St.Value;
    St.PendingBaseSet = true;
    return;
  }
  if (!St.PendingBaseSet) {
    St.UnknownMarkers++;
    return;
  }
  St.PendingBaseSet = false;
  if (St.ImageKnown) {
    // One image is counted per run; a second report of the same one is harmless.
    if (St.PendingBase != St.ImageBase || St.Value != St.ImageSize) St.IgnoredImages++;
    return;
  }
  if (St.Value == 0 || St.Value > (64u << 20)) {
    St.IgnoredImages++;
    return;
  }
  St.ImageBase = St.PendingBase;
  St.ImageSize = St.Value;
  St.Counts.assign(St.ImageSize, 0);
  St.ImageKnown = true;
}

void OnMarker(unsigned Number) {
  St.MarkersExecuted++;
  switch (Number) {
    case IcountValueClear:
      St.Value = 0;
      St.ValueBits = 0;
      return;
    case IcountValueBit0:
    case IcountValueBit1:
      St.Value = (St.Value << 1) | (Number == IcountValueBit1 ? 1 : 0);
      St.ValueBits++;
      return;
    case IcountLatchImageBase:
    case IcountLatchImageSize:
      Latch(Number);
      return;
  }
  const char *Name = MarkerName(Number);
  if (Name == nullptr) {
    St.UnknownMarkers++;
    char Text[32];
    snprintf(Text, sizeof(Text), "marker-0x%03x", Number);
    Record(Text);
    return;
  }
  Record(Name);
}

void OnExecute(unsigned int, void *UserData) {
  uint64_t Data = (uint64_t)(uintptr_t)UserData;
  uint64_t Kind = Data >> 32;
  uint32_t Argument = (uint32_t)Data;
  if (Kind == KindMarker) {
    OnMarker(Argument);
  } else if (Kind == KindSplitBegin) {
    Split &S = St.Splits[Argument];
    if (!S.Open) {
      S.Open = true;
      Record(S.Name + "-begin");
    }
  } else if (Kind == KindSplitEnd) {
    Split &S = St.Splits[Argument];
    if (S.Open) {
      S.Open = false;
      Record(S.Name + "-end");
    }
  }
}

void *CallbackData(uint64_t Kind, uint32_t Argument) { return (void *)(uintptr_t)((Kind << 32) | Argument); }

// The marker's number when the instruction is 0F 1F 80 disp32 with the magic.
bool MarkerNumber(const uint8_t *Bytes, size_t Size, unsigned *Number) {
  if (Size != 7 || Bytes[0] != 0x0F || Bytes[1] != 0x1F || Bytes[2] != 0x80) return false;
  uint32_t Displacement =
      (uint32_t)Bytes[3] | ((uint32_t)Bytes[4] << 8) | ((uint32_t)Bytes[5] << 16) | ((uint32_t)Bytes[6] << 24);
  if ((Displacement & IcountMarkerMagicMask) != IcountMarkerMagic) return false;
  *Number = Displacement & ~IcountMarkerMagicMask;
  return true;
}

// RET, RET imm16, and REP RET.
bool IsReturn(const uint8_t *Bytes, size_t Size) {
  return (Size == 1 && Bytes[0] == 0xC3) || (Size == 3 && Bytes[0] == 0xC2) ||
         (Size == 2 && Bytes[0] == 0xF3 && Bytes[1] == 0xC3);
}

void OnTranslate(qemu_plugin_id_t, struct qemu_plugin_tb *Tb) {
  size_t Count = qemu_plugin_tb_n_insns(Tb);
  for (size_t Index = 0; Index < Count; Index++) {
    struct qemu_plugin_insn *Insn = qemu_plugin_tb_get_insn(Tb, Index);
    uint64_t Address = qemu_plugin_insn_vaddr(Insn);
    size_t Size = qemu_plugin_insn_size(Insn);
    const uint8_t *Bytes = (const uint8_t *)qemu_plugin_insn_data(Insn);
    unsigned Number;
    if (MarkerNumber(Bytes, Size, &Number)) {
      qemu_plugin_register_vcpu_insn_exec_cb(Insn, OnExecute, QEMU_PLUGIN_CB_NO_REGS, CallbackData(KindMarker, Number));
    }
    if (St.ImageKnown && Address >= St.ImageBase && Address - St.ImageBase < St.ImageSize) {
      uint64_t Offset = Address - St.ImageBase;
      for (uint32_t SplitIndex = 0; SplitIndex < St.Splits.size(); SplitIndex++) {
        const Split &S = St.Splits[SplitIndex];
        if (Offset == S.Begin) {
          qemu_plugin_register_vcpu_insn_exec_cb(Insn, OnExecute, QEMU_PLUGIN_CB_NO_REGS,
                                                 CallbackData(KindSplitBegin, SplitIndex));
        }
        if (Offset >= S.Low && Offset < S.High && (!S.AtReturn || IsReturn(Bytes, Size))) {
          qemu_plugin_register_vcpu_insn_exec_cb(Insn, OnExecute, QEMU_PLUGIN_CB_NO_REGS,
                                                 CallbackData(KindSplitEnd, SplitIndex));
        }
      }
      qemu_plugin_register_vcpu_insn_exec_inline(Insn, QEMU_PLUGIN_INLINE_ADD_U64, &St.Counts[Offset], 1);
      TranslatedInsn Seen{(uint32_t)Size, std::string((const char *)Bytes, Size)};
      auto Found = St.Insns.find(Offset);
      if (Found == St.Insns.end()) {
        St.Insns.emplace(Offset, Seen);
      } else if (Found->second.Bytes != Seen.Bytes) {
        // An instruction across a page boundary can be seen first with the
        // bytes of its first page only; the whole one replaces it.
        const std::string &Shorter = Found->second.Size < Seen.Size ? Found->second.Bytes : Seen.Bytes;
        const std::string &Longer = Found->second.Size < Seen.Size ? Seen.Bytes : Found->second.Bytes;
        if (Longer.compare(0, Shorter.size(), Shorter) == 0) {
          St.PartialViews++;
          if (Seen.Size > Found->second.Size) Found->second = Seen;
        } else {
          St.Retranslated[Offset].push_back(Seen);
        }
      }
    }
    qemu_plugin_register_vcpu_insn_exec_inline(Insn, QEMU_PLUGIN_INLINE_ADD_U64, &St.Total, 1);
  }
}

uint64_t Sum(const std::vector<uint64_t> &Values) {
  uint64_t Result = 0;
  for (uint64_t V : Values) Result += V;
  return Result;
}

void PutHex(FILE *Out, const std::string &Bytes) {
  for (unsigned char Byte : Bytes) fprintf(Out, "%02x", Byte);
}

void WriteOutput() {
  if (St.Written) return;
  St.Written = true;
  FILE *Out = fopen(St.OutPath.c_str(), "w");
  if (Out == nullptr) {
    qemu_plugin_outs("bda-icount: cannot write the output file\n");
    return;
  }
  fprintf(Out, "bda-icount 1\n");
  if (St.ImageKnown) fprintf(Out, "image base=0x%" PRIx64 " size=0x%" PRIx64 "\n", St.ImageBase, St.ImageSize);
  for (const Split &S : St.Splits) {
    fprintf(Out, "split %s begin=0x%" PRIx64 " end=0x%" PRIx64 "-0x%" PRIx64 "%s\n", S.Name.c_str(), S.Begin, S.Low,
            S.High, S.AtReturn ? " at-return" : "");
  }
  std::vector<uint64_t> Zero(St.ImageKnown ? St.ImageSize : 0, 0);
  for (size_t Index = 0; Index < St.Events.size(); Index++) {
    const Event &E = St.Events[Index];
    const std::vector<uint64_t> &From = E.Counts.empty() ? Zero : E.Counts;
    fprintf(Out, "event %zu %s total=%" PRIu64 " image=%" PRIu64 "\n", Index, E.Name.c_str(), E.Total, Sum(From));
    const std::vector<uint64_t> &To = Index + 1 < St.Events.size()
                                          ? (St.Events[Index + 1].Counts.empty() ? Zero : St.Events[Index + 1].Counts)
                                          : St.Counts;
    for (size_t Offset = 0; Offset < From.size() && Offset < To.size(); Offset++) {
      if (To[Offset] != From[Offset]) fprintf(Out, "at 0x%zx %" PRIu64 "\n", Offset, To[Offset] - From[Offset]);
    }
  }
  for (const auto &Entry : St.Insns) {
    fprintf(Out, "insn 0x%" PRIx64 " %u ", Entry.first, Entry.second.Size);
    PutHex(Out, Entry.second.Bytes);
    fputc('\n', Out);
  }
  for (const auto &Entry : St.Retranslated) {
    for (const TranslatedInsn &Seen : Entry.second) {
      fprintf(Out, "retranslated 0x%" PRIx64 " %u ", Entry.first, Seen.Size);
      PutHex(Out, Seen.Bytes);
      fputc('\n', Out);
    }
  }
  fprintf(Out,
          "end total=%" PRIu64 " image=%" PRIu64 " markers=%" PRIu64 " unknown=%" PRIu64 " ignored-images=%" PRIu64
          " partial-views=%" PRIu64 "\n",
          St.Total, Sum(St.Counts), St.MarkersExecuted, St.UnknownMarkers, St.IgnoredImages, St.PartialViews);
  fclose(Out);
}

void OnExit(qemu_plugin_id_t, void *) { WriteOutput(); }

bool ParseSplit(const char *Text) {
  // NAME:BEGIN:LOW:HIGH
  const char *Colon = strchr(Text, ':');
  if (Colon == nullptr || Colon == Text) return false;
  Split S{std::string(Text, Colon - Text), 0, 0, 0, false, false};
  char *End = nullptr;
  S.Begin = strtoull(Colon + 1, &End, 16);
  if (*End != ':') return false;
  S.Low = strtoull(End + 1, &End, 16);
  if (*End != ':') return false;
  S.High = strtoull(End + 1, &End, 16);
  if (strcmp(End, ":ret") == 0) {
    S.AtReturn = true;
    End += 4;
  }
  if (*End != 0 || S.Low >= S.High) return false;
  St.Splits.push_back(S);
  return true;
}

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
  if (!info->system_emulation) {
    qemu_plugin_outs("bda-icount: system emulation only\n");
    return -1;
  }
  for (int Index = 0; Index < argc; Index++) {
    const char *Argument = argv[Index];
    if (strncmp(Argument, "out=", 4) == 0) {
      St.OutPath = Argument + 4;
    } else if (strncmp(Argument, "split=", 6) == 0 && ParseSplit(Argument + 6)) {
    } else {
      fprintf(stderr, "bda-icount: unknown argument %s (out=FILE, split=NAME:BEGIN:LOW:HIGH[:ret])\n", Argument);
      return -1;
    }
  }
  if (St.OutPath.empty()) {
    fprintf(stderr, "bda-icount: out=FILE is required\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, OnTranslate);
  qemu_plugin_register_atexit_cb(id, OnExit, nullptr);
  return 0;
}
