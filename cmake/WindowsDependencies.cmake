# The Windows cross build: Debian ships no Windows builds of GTK or WebKit, so the web view
# and what sits on it are not built (README). Two header-only or source packages serve both
# systems: nlohmann/json and GoogleTest.
find_package(Threads REQUIRED)

# nlohmann/json: the host's header folder is linked in on its own, so no other host
# header can reach the Windows compiler.
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json is missing: run scripts/install-deps (nlohmann-json3-dev)")
endif()
set(LUMORA_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${LUMORA_WINDOWS_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${LUMORA_WINDOWS_HEADERS}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${LUMORA_WINDOWS_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest from Debian's source package, compiled for Windows.
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources are missing: run scripts/install-deps (googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL SYSTEM)
# Its own CMake files name the targets GTest::gtest, GTest::gtest_main and GTest::gmock.

# The libraries Debian ships only for Linux, cross-built from Debian's source packages into
# a prefix of this build folder (scripts/windows-deps; a later configure finds them built).
# Their imported targets carry the names the Linux build's lookups give, so a module's
# CMakeLists.txt names one dependency for both systems.
set(LUMORA_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Prefix of the Windows libraries cross-built from Debian's source packages")
set(LUMORA_WINDOWS_LIBRARIES sqlite3 libidn2 libsodium curl)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps ${LUMORA_WINDOWS_DEPS} ${LUMORA_WINDOWS_LIBRARIES}
  RESULT_VARIABLE lumora_windows_deps_result)
if(NOT lumora_windows_deps_result EQUAL 0)
  message(FATAL_ERROR "Cross-building the Windows libraries failed (scripts/windows-deps ${LUMORA_WINDOWS_DEPS})")
endif()

# lumora_windows_library(<target> <archive> [DEFINES ...] [LIBS ...])
function(lumora_windows_library target archive)
  cmake_parse_arguments(L "" "" "DEFINES;LIBS" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${LUMORA_WINDOWS_DEPS}/lib/${archive}
    INTERFACE_INCLUDE_DIRECTORIES ${LUMORA_WINDOWS_DEPS}/include
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${LUMORA_WINDOWS_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${L_LIBS}")
endfunction()

lumora_windows_library(PkgConfig::SQLITE3 libsqlite3.a)
# libidn2's own copy of libunistring's Unicode tables and NFC, with the two lookups src/url
# adds (scripts/windows-deps).
lumora_windows_library(lumora_unistring libunistring.a)
lumora_windows_library(PkgConfig::LIBIDN2 libidn2.a DEFINES IDN2_STATIC LIBS lumora_unistring)
lumora_windows_library(lumora_sodium libsodium.a DEFINES SODIUM_STATIC LIBS advapi32)
# Schannel for TLS, CryptoAPI for the certificate store, Winsock for the sockets.
lumora_windows_library(PkgConfig::LIBCURL libcurl.a DEFINES CURL_STATICLIB
  LIBS ws2_32 secur32 crypt32 bcrypt advapi32 iphlpapi)
# src/url looks libunistring up on its own.
set(UNISTRING_INCLUDE_DIR ${LUMORA_WINDOWS_DEPS}/include CACHE PATH "" FORCE)
set(UNISTRING_LIBRARY lumora_unistring CACHE STRING "" FORCE)
