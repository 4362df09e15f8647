# Libraries of the Windows cross build. VX_MINGW_PREFIX is the folder scripts/mingw-deps
# prints: include/ (OpenSSL, SQLite, libplist, and links to the Linux packages' Boost,
# nlohmann and fmt headers) and lib/ (static libraries).
if(NOT VX_MINGW_PREFIX OR NOT EXISTS "${VX_MINGW_PREFIX}/include/openssl/ssl.h")
  message(FATAL_ERROR "VX_MINGW_PREFIX must name the folder of scripts/mingw-deps")
endif()
set(VX_MINGW_INCLUDE "${VX_MINGW_PREFIX}/include")
set(VX_MINGW_LIB "${VX_MINGW_PREFIX}/lib")

function(vx_static_import name lib)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${VX_MINGW_LIB}/${lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${VX_MINGW_INCLUDE}")
endfunction()

add_library(vx_headers INTERFACE)
target_include_directories(vx_headers SYSTEM INTERFACE "${VX_MINGW_INCLUDE}")
add_library(Boost::headers ALIAS vx_headers)
add_library(nlohmann_json::nlohmann_json ALIAS vx_headers)
add_library(vx_fmt INTERFACE)
target_link_libraries(vx_fmt INTERFACE vx_headers)
target_compile_definitions(vx_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vx_fmt)
vx_static_import(OpenSSL::Crypto libcrypto.a)
vx_static_import(OpenSSL::SSL libssl.a)
set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
vx_static_import(vx_sqlite libsqlite3.a)
vx_static_import(vx_plist libplist-2.0.a)
set_target_properties(vx_plist PROPERTIES INTERFACE_COMPILE_DEFINITIONS LIBPLIST_STATIC)
find_package(Threads REQUIRED)

# Windows 10 interfaces, wide-character entry points, no min/max macros (nor the GDI ones,
# whose ERROR clashes with the log levels), the C library's localtime_r and gmtime_r, and
# one object format that holds the many sections of the Asio and Beast units.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
  UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN NOGDI _POSIX_THREAD_SAFE_FUNCTIONS)
add_compile_options(-Wa,-mbig-obj)
# A static program imports only system libraries, so it runs in any Wine prefix.
add_link_options(-static -static-libgcc -static-libstdc++)
# The system libraries the agent calls (OpenSSL needs ws2_32, crypt32, bcrypt, user32 and
# advapi32).
set(VX_WINDOWS_SYSTEM_LIBS ws2_32 mswsock iphlpapi crypt32 bcrypt wtsapi32 psapi userenv
  ole32 shell32 user32 advapi32 ntdll powrprof)
