# libFuzzer targets and Google Benchmark executables (host build only).
#
# bda_fuzz_target(NAME SOURCES... CORPUS <dir> [SIM])
#   Builds NAME, a libFuzzer executable (-fsanitize=fuzzer,address,undefined)
#   from SOURCES (which define LLVMFuzzerTestOneInput), linked with a copy of
#   the driver sources that carries libFuzzer's coverage instrumentation
#   (bda_driver_fuzz), then bda_driver_host, and with SIM also bda_sim.
#   CORPUS is the directory of seed inputs committed beside the sources (a
#   relative path is taken from the calling folder); the repository's seeds
#   are never written.
#   Registers the CTest test NAME_smoke (label "fuzz"): the seeds are copied
#   to a fresh scratch directory under the build tree and NAME runs over them
#   for BDA_FUZZ_SMOKE_SECONDS (20). Crash inputs land in
#   <build>/<folder>/NAME-artifacts/.
#   Adds the build target fuzz-long-NAME, which runs NAME for
#   BDA_FUZZ_LONG_SECONDS (default 600) over a corpus kept between runs in
#   <build>/<folder>/NAME-long-corpus; the target fuzz-long runs all of them
#   one after the other:
#     cmake --build --preset host --target fuzz-long
#     cmake -DBDA_FUZZ_LONG_SECONDS=3600 build/host && cmake --build --preset host --target fuzz-long-NAME
#
# bda_benchmark(NAME SOURCES...)
#   Builds NAME, a Google Benchmark executable (benchmark::benchmark_main
#   supplies main), linked with bda_driver_bench: the driver sources compiled
#   without sanitizers, with -Os -fno-builtin as in the image, so that the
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
  # FUZZER: the executable; SEEDS: the committed seeds; CORPUS: the working
  # corpus (emptied first when FRESH is ON); SECONDS: the run's duration;
  # ARTIFACTS: where crash, leak and timeout inputs are written.
  if(FRESH)
    file(REMOVE_RECURSE ${CORPUS})
  endif()
  file(MAKE_DIRECTORY ${CORPUS} ${ARTIFACTS})
  file(GLOB seeds LIST_DIRECTORIES false ${SEEDS}/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${CORPUS})
  endif()
  execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1
                          -artifact_prefix=${ARTIFACTS}/ ${CORPUS}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the failing input is in ${ARTIFACTS}")
  endif()
  return()
endif()

find_package(benchmark REQUIRED)

set(BDA_FUZZ_SMOKE_SECONDS 20 CACHE STRING "Duration of each fuzz target's CTest smoke run")
set(BDA_FUZZ_LONG_SECONDS 600 CACHE STRING "Duration of each fuzz-long-NAME run")
set(BDA_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(BDA_FUZZ_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

if(NOT TARGET fuzz-long)
  add_custom_target(fuzz-long)
endif()

function(bda_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "SIM" "CORPUS" "")
  if(NOT FUZZ_CORPUS)
    message(FATAL_ERROR "bda_fuzz_target(${name}): CORPUS <dir> is required")
  endif()
  get_filename_component(corpus ${FUZZ_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${FUZZ_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${BDA_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${BDA_FUZZ_FLAGS})
  target_link_libraries(${name} PRIVATE bda_driver_fuzz bda_driver_host)
  if(FUZZ_SIM)
    target_link_libraries(${name} PRIVATE bda_sim)
  endif()

  set(work ${CMAKE_CURRENT_BINARY_DIR})
  add_test(NAME ${name}_smoke
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${corpus}
                   -DCORPUS=${work}/${name}-smoke-corpus -DFRESH=ON -DSECONDS=${BDA_FUZZ_SMOKE_SECONDS}
                   -DARTIFACTS=${work}/${name}-artifacts -P ${BDA_FUZZ_SCRIPT})
  math(EXPR limit "${BDA_FUZZ_SMOKE_SECONDS} * 4 + 60")
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz TIMEOUT ${limit})

  add_custom_target(fuzz-long-${name}
                    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${corpus}
                            -DCORPUS=${work}/${name}-long-corpus -DFRESH=OFF -DSECONDS=${BDA_FUZZ_LONG_SECONDS}
                            -DARTIFACTS=${work}/${name}-artifacts -P ${BDA_FUZZ_SCRIPT}
                    DEPENDS ${name}
                    USES_TERMINAL
                    VERBATIM)
  add_dependencies(fuzz-long fuzz-long-${name})
endfunction()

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
  bda_driver_variant(bda_driver_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                     -fno-omit-frame-pointer)
  bda_driver_variant(bda_driver_bench -Os -fno-builtin)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL bda_make_driver_variants)
