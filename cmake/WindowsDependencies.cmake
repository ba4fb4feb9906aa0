# The Windows cross build: Debian ships no Windows builds of GTK, WebKit, SQLite, libcurl
# or OpenSSL, so only what needs none of them is built (README). Two header-only or
# source packages serve both systems: nlohmann/json and GoogleTest.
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
