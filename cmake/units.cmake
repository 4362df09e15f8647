# How the agent's units are compiled: precompiled headers and unity batches. Shared by the
# main build and the fuzz build (fuzz/CMakeLists.txt).
get_filename_component(VX_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The headers nearly every unit includes (the standard library's, nlohmann's JSON, fmt and the
# coroutine parts of Asio) are parsed once per target instead of once per unit. Beast and
# asio::ssl stay out: only net/ and the devserver include them.
set(VX_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <deque> <exception> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view> <system_error> <thread>
  <vector> <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>)
function(vx_precompiled_headers target)
  target_precompile_headers(${target} PRIVATE ${VX_PCH_HEADERS} ${ARGN})
endfunction()

option(VX_UNITY "Compile the tools and the unit tests in batches (unity build)" ON)
# Unity batches are stable: a file's batch depends on its own path only, so a file added or
# removed changes its own batch alone (batches by position would shift every later one, and
# the compiler cache would miss them all). Names internal to a file must then be unique in
# its batch: the tests keep theirs in a namespace of their own; the tools' are named for what
# they do. A batch is a folder (a tool's common part with its per-OS files) or one of a number
# of groups picked by a hash of the file's path.
# The batch files are written by us, not by CMake's UNITY_BUILD: they include their files by
# paths relative to the checkout (CMake 3.25 writes absolute ones), so the compiler cache
# finds a batch compiled in another checkout.
function(vx_unity_write target group)
  set(content "// Generated: the ${group} batch of ${target}.\n")
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${VX_ROOT} ${src})
    string(APPEND content "#include \"${rel}\"\n")
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/unity/${target}/${group}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "${content}")
  target_sources(${target} PRIVATE ${out})
  # The batch includes its files through the checkout's root.
  target_include_directories(${target} PRIVATE ${VX_ROOT})
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()
# vx_unity_batches(TARGET KEY SOURCES...): KEY is FOLDER or a number of hash groups.
function(vx_unity_batches target key)
  if(NOT VX_UNITY)
    return()
  endif()
  set(groups "")
  foreach(src ${ARGN})
    if(key STREQUAL "FOLDER")
      get_filename_component(g ${src} DIRECTORY)
      get_filename_component(g ${g} NAME)
    else()
      file(RELATIVE_PATH rel ${VX_ROOT} ${src})
      string(MD5 h ${rel})
      string(SUBSTRING ${h} 0 6 h)
      math(EXPR g "0x${h} % ${key}")
      set(g batch_${g})
    endif()
    list(APPEND groups ${g})
    list(APPEND files_${g} ${src})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(g ${groups})
    vx_unity_write(${target} ${g} ${files_${g}})
  endforeach()
  # (In a batch the files are included into one unit, so g++ takes a file's own anonymous
  # types for a header's and warns about them: not a fault there.)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
