# bda_ffs(NAME PE_TARGET FILE_GUID UI_NAME DEPEX TERMS...): writes NAME.ffs,
# a DXE driver firmware file around PE_TARGET.efi (tools/fv/ffstool.py; the
# tool checks the file it wrote and fails the build on any problem).
find_package(Python3 COMPONENTS Interpreter REQUIRED)

function(bda_ffs name pe_target file_guid ui_name)
  cmake_parse_arguments(PARSE_ARGV 4 FFS "" "" "DEPEX")
  set(pe ${CMAKE_BINARY_DIR}/${pe_target}.efi)
  set(out ${CMAKE_BINARY_DIR}/${name}.ffs)
  set(tool ${PROJECT_SOURCE_DIR}/tools/fv/ffstool.py)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${tool} driver --pe ${pe} --guid ${file_guid} --name ${ui_name}
            --depex ${FFS_DEPEX} -o ${out}
    COMMAND ${CMAKE_COMMAND} -DFILE=${out} -P ${PROJECT_SOURCE_DIR}/cmake/PrintSize.cmake
    DEPENDS ${pe} ${pe_target} ${tool} ${PROJECT_SOURCE_DIR}/tools/fv/fv.py
    VERBATIM)
  add_custom_target(${name}Ffs ALL DEPENDS ${out})
endfunction()
