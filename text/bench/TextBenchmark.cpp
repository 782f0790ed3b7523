// The driver's formatting and memory primitives against the C library's
// equivalents, producing the same text or touching the same bytes in the
// same run. Pairs are named Ours/... and Libc/... with the same suffix.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "text/Format.h"
#include "text/Memory.h"

namespace {

// Times the formatting and memory functions next to their C library counterparts with Google
// Benchmark. Each formatting function on our side first compares its text with a reference,
// outside the timed loop, and reports an error if they differ. The memory pairs run at several
// lengths over equally built buffers and report throughput. Results and buffers are handed to
// DoNotOptimize or ClobberMemory so that the compiler cannot drop the measured work.
const EFI_GUID TheGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Both sides of each pair must produce the same text.
template <typename A, typename B>
bool SameText(const A *ours, const B *theirs) {
  // Widening to UINT32 lets CHAR16 be compared with wchar_t, whose size depends on the platform.
  // Texts of different length differ where the shorter one ends, so neither is read past its
  // terminator; both must have one.
  for (;; ours++, theirs++) {
    if ((UINT32)*ours != (UINT32)*theirs) return false;
    if (*ours == 0) return true;
  }
}

void Ours_BootVariable(benchmark::State &state) {
  CHAR16 name[16];
  wchar_t reference[16];
  // The capacity is given here as sizeof(name), while swprintf below takes a number of wide
  // characters. Both must yield "Boot000A".
  Ucs2Format(name, sizeof(name), u"Boot%04X", 0xA);
  std::swprintf(reference, 16, L"Boot%04X", 0xA);
  // After SkipWithError the timed loop runs no iterations, so a mismatch yields an error instead
  // of a timing.
  if (!SameText(name, reference)) state.SkipWithError("texts differ");
  UINT32 option = 0;
  for (auto _ : state) {
    // The changing argument keeps the call from being a constant one, and the mask holds it to
    // four digits: 0xFFFF is followed by 0.
    benchmark::DoNotOptimize(Ucs2Format(name, sizeof(name), u"Boot%04X", option++ & 0xFFFF));
    benchmark::DoNotOptimize(name);
  }
}
void Libc_BootVariable(benchmark::State &state) {
  wchar_t name[16];
  unsigned option = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::swprintf(name, 16, L"Boot%04X", option++ & 0xFFFF));
    benchmark::DoNotOptimize(name);
  }
}

void Ours_TraceLine(benchmark::State &state) {
  CHAR8 line[64];
  char reference[64];
  // The two format strings differ but must print the same: the engine's %02x has to give capital
  // digits, "AB", and its "\n\r" has to come out as "\r\n".
  AsciiFormat(line, sizeof(line), "TraceHub : POSTCODE=<%02x>\n\r", 0xAB);
  std::snprintf(reference, sizeof(reference), "TraceHub : POSTCODE=<%02X>\r\n", 0xAB);
  if (!SameText(line, reference)) state.SkipWithError("texts differ");
  UINT32 code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AsciiFormat(line, sizeof(line), "TraceHub : POSTCODE=<%02x>\n\r", code++ & 0xFF));
    benchmark::DoNotOptimize(line);
  }
}
void Libc_TraceLine(benchmark::State &state) {
  char line[64];
  unsigned code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(line, sizeof(line), "TraceHub : POSTCODE=<%02X>\r\n", code++ & 0xFF));
    benchmark::DoNotOptimize(line);
  }
}

void Ours_Guid(benchmark::State &state) {
  CHAR8 text[40];
  EFI_GUID guid = TheGuid;
  // Here %g takes a pointer to a GUID, not a floating-point value as in the C library. The 36
  // characters and the terminator fit the 40 bytes.
  AsciiFormat(text, sizeof(text), "%g", &guid);
  if (!SameText(text, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C")) state.SkipWithError("texts differ");
  for (auto _ : state) {
    benchmark::DoNotOptimize(&guid);
    benchmark::DoNotOptimize(AsciiFormat(text, sizeof(text), "%g", &guid));
    benchmark::DoNotOptimize(text);
  }
}
void Libc_Guid(benchmark::State &state) {
  char text[40];
  EFI_GUID guid = TheGuid;
  for (auto _ : state) {
    // Letting the address escape keeps the compiler from treating the fields as known constants in
    // the loop.
    benchmark::DoNotOptimize(&guid);
    benchmark::DoNotOptimize(std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                                           guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                                           guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                                           guid.Data4[7]));
    benchmark::DoNotOptimize(text);
  }
}

// Buffers of 4 KiB plus a little, so that every size runs on the same memory.
struct Buffers {
  // The size must stay at or above the largest Arg registered below, 4096. Both buffers hold the
  // same value, which the comparison pair needs to run to the end, and they are separate
  // allocations, as memcpy requires.
  std::vector<UINT8> first = std::vector<UINT8>(4096 + 64, 0x11);
  std::vector<UINT8> second = std::vector<UINT8>(4096 + 64, 0x11);
};

void Ours_Copy(benchmark::State &state) {
  Buffers b;
  const size_t length = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MemCopy(b.first.data(), b.second.data(), length));
    // Forces the written bytes to count as used; otherwise repeated identical copies could be
    // merged or removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * length);
}
void Libc_Copy(benchmark::State &state) {
  Buffers b;
  const size_t length = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcpy(b.first.data(), b.second.data(), length));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * length);
}

void Ours_Fill(benchmark::State &state) {
  Buffers b;
  const size_t length = state.range(0);
  for (auto _ : state) {
    // MemFill takes the length before the value, the reverse of memset.
    benchmark::DoNotOptimize(MemFill(b.first.data(), length, 0x5A));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * length);
}
void Libc_Fill(benchmark::State &state) {
  Buffers b;
  const size_t length = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memset(b.first.data(), 0x5A, length));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * length);
}

// Equal buffers: the comparison runs over the whole length.
void Ours_Compare(benchmark::State &state) {
  Buffers b;
  const size_t length = state.range(0);
  for (auto _ : state) {
    // Nothing is written here, so consuming the result is enough and no ClobberMemory follows.
    benchmark::DoNotOptimize(MemCompare(b.first.data(), b.second.data(), length));
  }
  state.SetBytesProcessed(state.iterations() * length);
}
void Libc_Compare(benchmark::State &state) {
  Buffers b;
  const size_t length = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(b.first.data(), b.second.data(), length));
  }
  state.SetBytesProcessed(state.iterations() * length);
}

}  // namespace

BENCHMARK(Ours_BootVariable);
BENCHMARK(Libc_BootVariable);
BENCHMARK(Ours_TraceLine);
BENCHMARK(Libc_TraceLine);
BENCHMARK(Ours_Guid);
BENCHMARK(Libc_Guid);
// Each Arg registers a separate run whose length arrives as state.range(0). Both halves of a pair
// need the same lengths to be comparable.
BENCHMARK(Ours_Copy)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Libc_Copy)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Ours_Fill)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Libc_Fill)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Ours_Compare)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Libc_Compare)->Arg(16)->Arg(256)->Arg(4096);
