# The Unicode tables of platform/text.cpp (lower-case mapping, letters and digits), generated
# from Debian's unicode-data files, the same on every platform's build.
set(VX_UCD_DIR /usr/share/unicode CACHE PATH "Unicode Character Database (unicode-data)")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Adds the generated table file to `target`'s sources (text.cpp includes it).
function(vx_add_unicode_tables target)
  set(out ${CMAKE_BINARY_DIR}/generated/unicode_tables.inc)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unicode_tables.py)
  if(NOT EXISTS ${VX_UCD_DIR}/UnicodeData.txt)
    message(FATAL_ERROR "No UnicodeData.txt in ${VX_UCD_DIR}: install unicode-data (scripts/bootstrap)")
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${script} ${VX_UCD_DIR} ${out}
    DEPENDS ${script} ${VX_UCD_DIR}/UnicodeData.txt ${VX_UCD_DIR}/SpecialCasing.txt
            ${VX_UCD_DIR}/DerivedCoreProperties.txt
    COMMENT "Generating the Unicode tables"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
