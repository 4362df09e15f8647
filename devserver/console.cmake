# The browser console's files (devserver/console/) go into velarix-devserver as byte arrays,
# regenerated whenever one of them changes.
file(GLOB VX_CONSOLE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/devserver/console/*)
set(VX_CONSOLE_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/devserver/console_assets.cpp)
add_custom_command(OUTPUT ${VX_CONSOLE_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_SOURCE_DIR}/devserver/console
          -DOUT=${VX_CONSOLE_ASSETS_CPP} -P ${CMAKE_SOURCE_DIR}/devserver/embed_files.cmake
  DEPENDS ${VX_CONSOLE_FILES} ${CMAKE_SOURCE_DIR}/devserver/embed_files.cmake
  COMMENT "Embedding the console's files"
  VERBATIM)
target_sources(velarix-devserver PRIVATE ${VX_CONSOLE_ASSETS_CPP})
