# Development builds speak real HTTPS to the local development service. The service needs a
# certificate that the client is told to trust, so every build folder gets its own pair,
# made once with the openssl tool: the private key never leaves the build folder and is never
# committed. Release builds (LUMORA_DEV_SERVICE OFF) make nothing and trust nothing extra.
option(LUMORA_DEV_SERVICE "Build the development service and trust its per-build certificate" ON)

set(LUMORA_DEV_CERT_DIR "${CMAKE_BINARY_DIR}/devservice")
set(LUMORA_DEV_SERVICE_CERT "${LUMORA_DEV_CERT_DIR}/cert.pem")
set(LUMORA_DEV_SERVICE_KEY "${LUMORA_DEV_CERT_DIR}/key.pem")

# The certificate is an end entity, not an authority: it cannot vouch for any other
# certificate, it names the service host and nothing else, and it is good only for a TLS
# server. Whoever reads the key in the build folder can impersonate the service host to a
# development build, but no other host, and cannot mint certificates that these builds accept.
function(lumora_make_dev_certificate)
  if(LUMORA_SERVICE_HOST MATCHES "^\\[(.*)\\]$")
    set(names "IP:${CMAKE_MATCH_1}")
  elseif(LUMORA_SERVICE_HOST MATCHES "^[0-9.]+$")
    set(names "IP:${LUMORA_SERVICE_HOST}")
  else()
    set(names "DNS:${LUMORA_SERVICE_HOST}")
  endif()
  set(profile "end-entity serverAuth;${names}")

  set(stamp "${LUMORA_DEV_CERT_DIR}/names.txt")
  if(EXISTS "${LUMORA_DEV_SERVICE_CERT}" AND EXISTS "${LUMORA_DEV_SERVICE_KEY}" AND EXISTS "${stamp}")
    file(READ "${stamp}" made_for)
    if(made_for STREQUAL profile)
      return()
    endif()
  endif()

  find_program(LUMORA_OPENSSL_TOOL openssl REQUIRED)
  file(MAKE_DIRECTORY "${LUMORA_DEV_CERT_DIR}")
  # Written under temporary names first: an interrupted configure never leaves a key that
  # does not belong to the certificate beside it.
  execute_process(
    COMMAND "${LUMORA_OPENSSL_TOOL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256
            -nodes -days 3650 -subj "/O=Lumora development service/CN=${LUMORA_SERVICE_HOST}"
            -addext "subjectAltName=${names}"
            -addext "basicConstraints=critical,CA:FALSE"
            -addext "keyUsage=critical,digitalSignature,keyEncipherment"
            -addext "extendedKeyUsage=serverAuth"
            -keyout "${LUMORA_DEV_SERVICE_KEY}.tmp" -out "${LUMORA_DEV_SERVICE_CERT}.tmp"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not make the development certificate with openssl: ${errors}")
  endif()
  file(CHMOD "${LUMORA_DEV_SERVICE_KEY}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${LUMORA_DEV_SERVICE_KEY}.tmp" "${LUMORA_DEV_SERVICE_KEY}")
  file(RENAME "${LUMORA_DEV_SERVICE_CERT}.tmp" "${LUMORA_DEV_SERVICE_CERT}")
  file(WRITE "${stamp}" "${profile}")
  message(STATUS "Made the development certificate ${LUMORA_DEV_SERVICE_CERT}")
endfunction()

if(LUMORA_DEV_SERVICE AND LUMORA_DEV_TRUST_CERT STREQUAL "")
  lumora_make_dev_certificate()
  # A plain variable, not the cache entry: it shadows the empty cache value for src/config, and
  # a later configure still sees the cache empty and makes the pair again if it went missing.
  set(LUMORA_DEV_TRUST_CERT "${LUMORA_DEV_SERVICE_CERT}")
endif()
