# Helpers shared by the folders' CMakeLists.txt.

# Flags of the freestanding PE32+ build: no C runtime, no exceptions, no RTTI,
# no red zone (firmware interrupts use the stack), no stack probes (__chkstk
# does not exist here), only the compiler's own freestanding headers.
set(BDA_TARGET_COMPILE_FLAGS
    --target=x86_64-unknown-windows
    -ffreestanding -fno-builtin -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -mno-red-zone -fshort-wchar -mno-stack-arg-probe -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections -fno-vectorize -fno-slp-vectorize -fno-unroll-loops
    -Oz -Wall -Wextra)

set(BDA_HOST_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The object libraries that receive every driver source: the host library
# and one object library per image variant.
set(BDA_DRIVER_OBJECT_TARGETS "" CACHE INTERNAL "")

function(bda_driver_sources)
  foreach(target IN LISTS BDA_DRIVER_OBJECT_TARGETS)
    target_sources(${target} PRIVATE ${ARGN})
  endforeach()
endfunction()

# bda_target_objects(NAME SETTINGS dir): an object library compiled for the
# firmware, with the platform settings of platform/<dir>.
function(bda_target_objects name settings)
  add_library(${name} OBJECT)
  target_compile_options(${name} PRIVATE ${BDA_TARGET_COMPILE_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/${settings}
                                             ${PROJECT_SOURCE_DIR}/hw/target)
endfunction()

# bda_link_efi(NAME SUBSYSTEM OBJECTS_TARGET [EXTRA_OBJECTS_TARGETS...]):
# links NAME.efi with lld-link and prints its size. The linker's map of the
# image (NAME.map: every symbol's address and object) is written beside it.
function(bda_link_efi name subsystem)
  set(objects "")
  foreach(objlib IN LISTS ARGN)
    list(APPEND objects "$<TARGET_OBJECTS:${objlib}>")
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${out} ${CMAKE_BINARY_DIR}/${name}.map
    COMMAND ${BDA_LLD_LINK} /nologo /subsystem:${subsystem} /entry:ImageEntryPoint /nodefaultlib
            /dynamicbase /opt:ref /opt:icf /debug:none /map:${CMAKE_BINARY_DIR}/${name}.map /out:${out} ${objects}
    COMMAND ${CMAKE_COMMAND} -DFILE=${out} -P ${PROJECT_SOURCE_DIR}/cmake/PrintSize.cmake
    DEPENDS ${ARGN} ${objects}
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# bda_host_test(NAME SOURCES...): a GoogleTest executable over the host driver
# library and the simulator, registered with CTest.
function(bda_host_test name)
  if(NOT BDA_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE bda_sim GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${BDA_HOST_SANITIZE})
  target_link_options(${name} PRIVATE ${BDA_HOST_SANITIZE})
  add_test(NAME ${name} COMMAND ${name})
endfunction()
