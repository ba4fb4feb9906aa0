# Upload tests that need the development service's upload routes in the test process.
lumora_test(upload_integration_test LABEL integration TIMEOUT 600
  SOURCES ${PROJECT_SOURCE_DIR}/src/upload/upload_integration_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/upload_routes.cc
  LIBS lumora_upload lumora_net_testing lumora_devservice_lib OpenSSL::Crypto)

# One attempt of the upload request loop, one request on the wire.
lumora_test(upload_attempts_test LABEL integration
  SOURCES ${PROJECT_SOURCE_DIR}/src/upload/upload_retry_integration_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/upload_routes.cc
  LIBS lumora_upload lumora_net_testing lumora_devservice_lib OpenSSL::Crypto)
