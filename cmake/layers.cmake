# The agent's layers as libraries: one static library vx_<layer> per line of cmake/layers.txt,
# lowest first, each linked to the one below it, so a unit reaches only its own and lower
# layers (scripts/check-layers catches an include of a higher layer's header). Shared by
# the main build and the fuzz build; the caller defines
# the interface target vx_defs (definitions, include folders, Boost, OpenSSL, nlohmann, fmt)
# and has included cmake/units.cmake and cmake/unicode_tables.cmake.
#
# The platform layer is the only part chosen by the system the agent is built for: its
# common files and the folder of that system, windows/, linux/ or darwin/. The macOS build
# shares the plain POSIX files of linux/ (VX_PLATFORM_POSIX_SOURCES); the rest of linux/
# reads /proc or calls what only Linux has (pidfd, getdents64, renameat2, malloc_trim).
# Everything else, the per-OS files of tools/ and inventory/ included, is compiled on every
# system and chosen at run time on the Host's OS name.
set(VX_PLATFORM_POSIX_SOURCES
  accounts_linux.cpp file_linux.cpp native_linux.cpp registry_linux.cpp
  service_host_linux.cpp system_linux.cpp)
if(WIN32)
  set(VX_PLATFORM_OS windows)
elseif(APPLE)
  set(VX_PLATFORM_OS darwin)
else()
  set(VX_PLATFORM_OS linux)
endif()

# vx_layer_sources(OUT LAYER PATTERNS...): the .cpp files of velarix_agent/ that the patterns
# of one layers.txt line name (main.cpp, the executable's, is in no layer).
function(vx_layer_sources out layer)
  set(dir ${VX_ROOT}/velarix_agent)
  set(found "")
  foreach(pattern ${ARGN})
    if(pattern MATCHES "/$")
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/${pattern}*.cpp)
    else()
      file(GLOB files CONFIGURE_DEPENDS ${dir}/${pattern})
      list(FILTER files INCLUDE REGEX "\\.cpp$")
    endif()
    list(APPEND found ${files})
  endforeach()
  list(FILTER found EXCLUDE REGEX "^${dir}/main\\.cpp$")
  if(layer STREQUAL "platform")
    set(picked "")
    foreach(src ${found})
      file(RELATIVE_PATH rel ${dir}/platform ${src})
      get_filename_component(sub ${rel} DIRECTORY)
      get_filename_component(name ${rel} NAME)
      if(sub STREQUAL "" OR sub STREQUAL VX_PLATFORM_OS OR
         (VX_PLATFORM_OS STREQUAL "darwin" AND sub STREQUAL "linux" AND
          name IN_LIST VX_PLATFORM_POSIX_SOURCES))
        list(APPEND picked ${src})
      endif()
    endforeach()
    set(found ${picked})
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vx_add_layers)
  if(VX_PLATFORM_OS STREQUAL "darwin" AND
     NOT EXISTS ${VX_ROOT}/velarix_agent/platform/darwin)
    message(FATAL_ERROR "The macOS platform layer (velarix_agent/platform/darwin/: system "
      "facility, process runner, folder walk, file calls, memory) is not written yet; "
      "platform/linux/ would not build there")
  endif()
  file(STRINGS ${VX_ROOT}/cmake/layers.txt lines REGEX "^[a-z]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VX_ROOT}/cmake/layers.txt)
  set(claimed "")
  set(below vx_defs)
  set(names "")
  foreach(line ${lines})
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(POP_FRONT words layer)
    vx_layer_sources(sources ${layer} ${words})
    if(claimed)
      list(REMOVE_ITEM sources ${claimed})
    endif()
    list(APPEND claimed ${sources})
    set(target vx_${layer})
    if(NOT sources)
      message(FATAL_ERROR "cmake/layers.txt: the layer ${layer} has no sources here")
    endif()
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${below})
    # One precompiled header for all layers (they share every flag that matters to it).
    if(names)
      target_precompile_headers(${target} REUSE_FROM vx_base)
    else()
      vx_precompiled_headers(${target})
    endif()
    list(APPEND names ${layer})
    set(below ${target})
  endforeach()
  set(VX_LAYERS ${names} PARENT_SCOPE)
endfunction()

vx_add_layers()
# The tools compile in batches, one per tool folder (and one for the files of tools/ itself):
# each unit otherwise compiles and optimises its own copies of the same JSON and coroutine
# templates. The other layers stay one unit per file.
get_target_property(VX_TOOL_SOURCES vx_tools SOURCES)
vx_unity_batches(vx_tools FOLDER ${VX_TOOL_SOURCES})
# The compiled copies of Asio, its TLS layer and Beast include their sources in a mode of
# their own. Asio's is in the lowest layer: the linker searches the static libraries top
# down, so a call is sure to be found only in the caller's own layer or a lower one.
set_source_files_properties(${VX_ROOT}/velarix_agent/asio_impl.cpp
  TARGET_DIRECTORY vx_base PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
set_source_files_properties(${VX_ROOT}/velarix_agent/net/asio_ssl_impl.cpp
  ${VX_ROOT}/velarix_agent/net/beast_impl.cpp
  TARGET_DIRECTORY vx_net PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
vx_add_unicode_tables(vx_platform)
# libplist reads the property lists of macOS (inventory, tools), SQLite the quarantine
# database (tools).
if(WIN32)
  target_link_libraries(vx_tools PUBLIC vx_plist vx_sqlite)
else()
  target_link_libraries(vx_tools PUBLIC PkgConfig::PLIST SQLite::SQLite3)
endif()
