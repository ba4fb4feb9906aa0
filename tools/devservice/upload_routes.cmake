# Upload tests that need the development service's upload routes in the test process.
lumora_test(upload_integration_test LABEL integration TIMEOUT 600
  SOURCES ${PROJECT_SOURCE_DIR}/src/upload/upload_integration_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/upload_routes.cc
  LIBS lumora_upload lumora_net_testing lumora_devservice_lib OpenSSL::Crypto)

# The process that runs the upload manager killed mid-upload and started again.
add_executable(upload_crash_worker ${PROJECT_SOURCE_DIR}/src/upload/testing/upload_crash_worker.cc)
target_link_libraries(upload_crash_worker PRIVATE lumora_upload)
lumora_test(upload_crash_test LABEL integration
  SOURCES ${PROJECT_SOURCE_DIR}/src/upload/upload_crash_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/upload_routes.cc
  LIBS lumora_upload lumora_net_testing lumora_devservice_lib OpenSSL::Crypto)
target_compile_definitions(upload_crash_test PRIVATE LUMORA_UPLOAD_CRASH_WORKER="$<TARGET_FILE:upload_crash_worker>")
add_dependencies(upload_crash_test upload_crash_worker)

# One attempt of the upload request loop, one request on the wire.
lumora_test(upload_attempts_test LABEL integration
  SOURCES ${PROJECT_SOURCE_DIR}/src/upload/upload_retry_integration_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/upload_routes.cc
  LIBS lumora_upload lumora_net_testing lumora_devservice_lib OpenSSL::Crypto)
