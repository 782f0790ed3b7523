// Linked into every libFuzzer target (bda_fuzz_target): AddressSanitizer's
// defaults for these executables. ASAN_OPTIONS in the environment still
// overrides each of them.
//
// quarantine_size_mb: freed memory is kept poisoned in a quarantine so that
// a later use of it is reported. The default of 256 MB holds the frees of
// thousands of inputs, while a use after free inside one input (the only
// kind a target can have: each input builds and frees its own state) needs
// only that input's frees, which stay below 1 MB in every target today.
// With 256 MB every allocation lands on memory that has left the caches,
// which made the simulator targets (thousands of small allocations per
// input) about 1.5 times slower; 32 MB still holds dozens of inputs.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }
