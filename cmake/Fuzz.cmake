# libFuzzer targets and Google Benchmark executables (host build only).
#
# bda_fuzz_target(NAME SOURCES... [CORPUS <dir>] [COVERS <files>...]
#                 [OPTIONS <libFuzzer flags>...] [SIM])
#   Builds NAME, a libFuzzer executable (-fsanitize=fuzzer,address,undefined)
#   from SOURCES (which define LLVMFuzzerTestOneInput), linked with a copy of
#   the driver sources that carries libFuzzer's coverage instrumentation
#   (bda_driver_fuzz), then bda_driver_host, and with SIM also bda_sim.
#   OPTIONS are libFuzzer flags that every run of the target takes (the
#   smoke run, the long run and its merge), such as -max_len=N where a
#   longer input reaches nothing new; pass them by hand when running the
#   executable directly.
#   QUIET <sources>... IGNORE <file>: the target links its own copy of these
#   driver sources, built like the fuzz copy but with the functions named in
#   <file> (a sanitizer special-case list) also left out of libFuzzer's
#   instrumentation. Its objects come before the fuzz copy's archive, so the
#   archive's copies of those files are never pulled in. For a parser whose
#   time goes into a helper that other targets fuzz for its own sake.
#   CORPUS is the directory of inputs kept in the repository beside the
#   sources (a relative path is taken from the calling folder); it defaults
#   to fuzz/corpus/<name>, the target's name without "Fuzz" in lower case
#   with dashes (LoadOptionFuzz: fuzz/corpus/load-option). COVERS names the
#   source files of the parser the target exercises (relative to the calling
#   folder), for the coverage report; without it the report shows every
#   driver source the corpus reaches.
#
#   The CTest test NAME_smoke (label "fuzz"): the corpus is copied to a fresh
#   scratch directory under the build tree and NAME runs over it for
#   BDA_FUZZ_SMOKE_SECONDS (20). Crash inputs land in
#   <build>/<folder>/NAME-artifacts/.
#
#   The build target fuzz-long-NAME: libFuzzer's fork mode on
#   BDA_FUZZ_JOBS processes (default: every core) until BDA_FUZZ_LONG_RUNS
#   executions (default 100 million) or BDA_FUZZ_LONG_SECONDS (0: no limit),
#   whichever comes first, over a working corpus kept between runs in
#   <build>/<folder>/NAME-long-corpus and seeded from the repository's. At
#   the end every input that reaches something the repository's corpus does
#   not is merged into it (-merge=1), so the committed corpus grows by the
#   fewest inputs. AddressSanitizer records no allocation stacks in the long
#   run (a quarter faster where the simulator allocates); replay a failing
#   input to see them. fuzz-long runs every target, one after the other:
#     cmake --build --preset host --target fuzz-long
#     cmake -DBDA_FUZZ_LONG_SECONDS=120 build/host && cmake --build --preset host --target fuzz-long-NAME
#
#   Every target is listed in <build>/fuzz-targets.tsv (name, executable,
#   corpus, covered files), which tools/fuzz-coverage.py reads; the build
#   target fuzz-targets builds them all. With BDA_FUZZ_COVERAGE (the
#   fuzz-coverage preset) the targets and the driver copy are built with
#   clang's source-based coverage (-fprofile-instr-generate
#   -fcoverage-mapping).
#
# bda_benchmark(NAME SOURCES...)
#   Builds NAME, a Google Benchmark executable (benchmark::benchmark_main
#   supplies main), linked with bda_driver_bench: the driver sources compiled
#   without sanitizers, with -Oz -fno-builtin as in the image, so that the
#   driver's own loops are measured rather than calls the host compiler could
#   substitute. Benchmarks are built with the rest but never run by CTest:
#     build/host/<folder>/NAME --benchmark_repetitions=5
#
# Both driver copies are made at the end of the top-level configure, when
# every folder has added its sources to bda_driver_host.
#
# Run as a script (cmake -DFUZZER=... -P Fuzz.cmake) this file performs one
# fuzzing run; the smoke tests and the fuzz-long targets call it that way.

if(CMAKE_SCRIPT_MODE_FILE)
  # FUZZER: the executable; OPTIONS: the target's own flags, separated by
  # '|'; SEEDS: the repository's corpus; CORPUS: the
  # working corpus (emptied first when FRESH is ON); SECONDS: the longest
  # run (0: no limit); RUNS: executions to stop after (empty: no limit);
  # JOBS: fork-mode processes (empty: one process); MERGE: ON to merge what
  # the run found into SEEDS; ARTIFACTS: where crash, leak and timeout
  # inputs are written.
  if(FRESH)
    file(REMOVE_RECURSE ${CORPUS})
  endif()
  file(MAKE_DIRECTORY ${CORPUS} ${ARTIFACTS})
  file(GLOB seeds LIST_DIRECTORIES false ${SEEDS}/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${CORPUS})
  endif()
  if(QUICK AND NOT DEFINED ENV{ASAN_OPTIONS})
    # Recording where every block was allocated and freed is a quarter of
    # the time of a target whose simulator allocates a few hundred blocks an
    # input. A report still shows the faulting access; replaying its input
    # without this gives the allocation and release stacks too.
    set(ENV{ASAN_OPTIONS} malloc_context_size=0)
  endif()
  string(REPLACE "|" ";" target_options "${OPTIONS}")
  set(options ${target_options} -print_final_stats=1 -artifact_prefix=${ARTIFACTS}/)
  if(SECONDS)
    list(APPEND options -max_total_time=${SECONDS})
  endif()
  if(RUNS)
    list(APPEND options -runs=${RUNS})
  endif()
  if(JOBS)
    list(APPEND options -fork=${JOBS})
  endif()
  execute_process(COMMAND ${FUZZER} ${options} ${CORPUS} RESULT_VARIABLE result
                  ERROR_VARIABLE log ECHO_ERROR_VARIABLE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the failing input is in ${ARTIFACTS}")
  endif()
  # Executions: the largest "#N" of libFuzzer's status lines (fork mode sums
  # its jobs' counts there).
  string(REGEX MATCHALL "#[0-9]+[: 	]" counts "${log}")
  set(executions 0)
  foreach(count IN LISTS counts)
    string(REGEX REPLACE "[^0-9]" "" count "${count}")
    if(count GREATER executions)
      set(executions ${count})
    endif()
  endforeach()
  if(MERGE)
    file(GLOB before LIST_DIRECTORIES false ${SEEDS}/*)
    list(LENGTH before before)
    execute_process(COMMAND ${FUZZER} ${target_options} -merge=1 -artifact_prefix=${ARTIFACTS}/ ${SEEDS} ${CORPUS}
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "merging into ${SEEDS} failed (${result})")
    endif()
    file(GLOB after LIST_DIRECTORIES false ${SEEDS}/*)
    list(LENGTH after after)
    math(EXPR added "${after} - ${before}")
    get_filename_component(name ${FUZZER} NAME)
    message(STATUS "${name}: ${executions} executions; ${added} new input(s) merged into ${SEEDS} (now ${after})")
  endif()
  return()
endif()

find_package(benchmark REQUIRED)

cmake_host_system_information(RESULT bda_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(BDA_FUZZ_SMOKE_SECONDS 20 CACHE STRING "Duration of each fuzz target's CTest smoke run")
set(BDA_FUZZ_LONG_SECONDS 0 CACHE STRING "Longest fuzz-long-NAME run in seconds (0: until BDA_FUZZ_LONG_RUNS)")
set(BDA_FUZZ_LONG_RUNS 100000000 CACHE STRING "Executions of each fuzz-long-NAME run")
set(BDA_FUZZ_JOBS ${bda_cores} CACHE STRING "Fork-mode processes of the fuzz-long runs")
option(BDA_FUZZ_COVERAGE "Build the fuzz targets with source-based coverage" OFF)
set(BDA_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(BDA_FUZZ_COVERAGE_FLAGS "")
if(BDA_FUZZ_COVERAGE)
  set(BDA_FUZZ_COVERAGE_FLAGS -fprofile-instr-generate -fcoverage-mapping)
endif()
set(BDA_FUZZ_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
# The memory primitives' loops and the string length scans run once per
# word or character of every buffer a parser zeroes, fills, copies or
# measures. Their edge counters and comparison hooks tell the fuzzer only how
# long a buffer or a string was, and cost more than the parser under test
# (the device path text renderer zeroes a 4 KiB scratch per piece of text):
# the driver copy leaves them out of libFuzzer's instrumentation
# (fuzz-coverage-ignore.txt). AddressSanitizer and UBSan still check every
# access they make. MemCompare keeps its hooks: they let the fuzzer solve
# GUID and signature comparisons.
set(BDA_FUZZ_IGNORELIST ${CMAKE_CURRENT_LIST_DIR}/fuzz-coverage-ignore.txt)
set(BDA_FUZZ_DRIVER_FLAGS -fsanitize-coverage-ignorelist=${BDA_FUZZ_IGNORELIST})
# How the fuzz copy of the driver (and a target's QUIET sources) is compiled.
set(BDA_FUZZ_DRIVER_COPY_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                               -fno-omit-frame-pointer ${BDA_FUZZ_DRIVER_FLAGS} ${BDA_FUZZ_COVERAGE_FLAGS})

if(NOT TARGET fuzz-long)
  add_custom_target(fuzz-long)
  add_custom_target(fuzz-targets)
endif()

function(bda_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "SIM" "CORPUS;IGNORE" "COVERS;OPTIONS;QUIET")
  if(NOT FUZZ_CORPUS)
    string(REGEX REPLACE "Fuzz$" "" stem ${name})
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1-\\2" stem ${stem})
    string(TOLOWER ${stem} stem)
    set(FUZZ_CORPUS fuzz/corpus/${stem})
  endif()
  get_filename_component(corpus ${FUZZ_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "bda_fuzz_target(${name}): no corpus directory ${corpus}")
  endif()
  set(covers "")
  foreach(file IN LISTS FUZZ_COVERS)
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND covers ${file})
  endforeach()

  add_executable(${name} ${FUZZ_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${BDA_FUZZ_FLAGS} ${BDA_FUZZ_COVERAGE_FLAGS})
  target_link_options(${name} PRIVATE ${BDA_FUZZ_FLAGS} ${BDA_FUZZ_COVERAGE_FLAGS})
  if(FUZZ_QUIET)
    set(quiet "")
    foreach(file IN LISTS FUZZ_QUIET)
      get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND quiet ${file})
    endforeach()
    get_filename_component(ignore ${FUZZ_IGNORE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    add_library(${name}_quiet OBJECT ${quiet})
    target_include_directories(${name}_quiet PRIVATE $<TARGET_PROPERTY:bda_driver_host,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name}_quiet PRIVATE $<TARGET_PROPERTY:bda_driver_host,INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${name}_quiet PRIVATE -fno-exceptions -fno-rtti ${BDA_FUZZ_DRIVER_COPY_FLAGS}
                                                 -fsanitize-coverage-ignorelist=${ignore})
    set_source_files_properties(${quiet} TARGET_DIRECTORY ${name}_quiet PROPERTIES OBJECT_DEPENDS
                                "${BDA_FUZZ_IGNORELIST};${ignore}")
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${name}_quiet>)
  endif()
  target_link_libraries(${name} PRIVATE bda_driver_fuzz bda_driver_host)
  if(FUZZ_SIM)
    target_link_libraries(${name} PRIVATE bda_sim)
  endif()
  add_dependencies(fuzz-targets ${name})
  list(JOIN covers "," covers)
  set_property(GLOBAL APPEND PROPERTY BDA_FUZZ_MANIFEST "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${covers}")

  set(work ${CMAKE_CURRENT_BINARY_DIR})
  list(JOIN FUZZ_OPTIONS "|" options)
  add_test(NAME ${name}_smoke
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> "-DOPTIONS=${options}" -DSEEDS=${corpus}
                   -DCORPUS=${work}/${name}-smoke-corpus -DFRESH=ON -DSECONDS=${BDA_FUZZ_SMOKE_SECONDS}
                   -DARTIFACTS=${work}/${name}-artifacts -P ${BDA_FUZZ_SCRIPT})
  math(EXPR limit "${BDA_FUZZ_SMOKE_SECONDS} * 4 + 60")
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz TIMEOUT ${limit})

  add_custom_target(fuzz-long-${name}
                    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> "-DOPTIONS=${options}" -DSEEDS=${corpus}
                            -DCORPUS=${work}/${name}-long-corpus -DFRESH=OFF -DSECONDS=${BDA_FUZZ_LONG_SECONDS}
                            -DRUNS=${BDA_FUZZ_LONG_RUNS} -DJOBS=${BDA_FUZZ_JOBS} -DMERGE=ON -DQUICK=ON
                            -DARTIFACTS=${work}/${name}-artifacts -P ${BDA_FUZZ_SCRIPT}
                    DEPENDS ${name}
                    USES_TERMINAL
                    VERBATIM)
  add_dependencies(fuzz-long fuzz-long-${name})
endfunction()

# The list of fuzz targets, written once every folder has declared its own.
function(bda_write_fuzz_manifest)
  get_property(lines GLOBAL PROPERTY BDA_FUZZ_MANIFEST)
  string(REPLACE ";" "\n" content "${lines}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${content}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL bda_write_fuzz_manifest)

function(bda_benchmark name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE bda_driver_bench benchmark::benchmark benchmark::benchmark_main)
endfunction()

# A static library of every bda_driver_host source with other options.
function(bda_driver_variant name)
  get_target_property(sources bda_driver_host SOURCES)
  get_target_property(base bda_driver_host SOURCE_DIR)
  set(absolute "")
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${base})
    list(APPEND absolute ${source})
  endforeach()
  add_library(${name} STATIC ${absolute})
  target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:bda_driver_host,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PUBLIC $<TARGET_PROPERTY:bda_driver_host,INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti ${ARGN})
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()

function(bda_make_driver_variants)
  bda_driver_variant(bda_driver_fuzz ${BDA_FUZZ_DRIVER_COPY_FLAGS})
  # An edit of the list rebuilds the copy.
  get_target_property(fuzz_sources bda_driver_fuzz SOURCES)
  set_source_files_properties(${fuzz_sources} PROPERTIES OBJECT_DEPENDS ${BDA_FUZZ_IGNORELIST})
  bda_driver_variant(bda_driver_bench -Oz -fno-builtin)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL bda_make_driver_variants)
