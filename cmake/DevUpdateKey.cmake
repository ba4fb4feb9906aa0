# Development builds check for updates against the local development service with real
# signatures: every build folder gets its own minisign key pair, made once with the minisign
# tool (secret key unencrypted, kept in the build folder, never committed), and its public
# key becomes LUMORA_UPDATE_PUBLIC_KEY unless the builder set one. A second pair lets the
# service sign with a key the client does not know. Release builds (LUMORA_DEV_SERVICE OFF)
# make nothing and take only the setting.
set(LUMORA_DEV_UPDATE_KEY "${LUMORA_DEV_CERT_DIR}/update.key")
set(LUMORA_DEV_UPDATE_PUB "${LUMORA_DEV_CERT_DIR}/update.pub")
set(LUMORA_DEV_OTHER_UPDATE_KEY "${LUMORA_DEV_CERT_DIR}/update-other.key")
set(LUMORA_DEV_OTHER_UPDATE_PUB "${LUMORA_DEV_CERT_DIR}/update-other.pub")

function(lumora_make_update_key_pair secret public)
  if(EXISTS "${secret}" AND EXISTS "${public}")
    return()
  endif()
  find_program(LUMORA_MINISIGN_TOOL minisign REQUIRED)
  file(MAKE_DIRECTORY "${LUMORA_DEV_CERT_DIR}")
  file(REMOVE "${secret}.tmp" "${public}.tmp")
  execute_process(
    COMMAND "${LUMORA_MINISIGN_TOOL}" -G -W -p "${public}.tmp" -s "${secret}.tmp"
    INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not make the development update key with minisign: ${errors}")
  endif()
  file(CHMOD "${secret}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
  # The public key last: a pair is complete only when both files are in place.
  file(RENAME "${secret}.tmp" "${secret}")
  file(RENAME "${public}.tmp" "${public}")
  message(STATUS "Made the development update key ${public}")
endfunction()

if(LUMORA_DEV_SERVICE)
  lumora_make_update_key_pair("${LUMORA_DEV_UPDATE_KEY}" "${LUMORA_DEV_UPDATE_PUB}")
  lumora_make_update_key_pair("${LUMORA_DEV_OTHER_UPDATE_KEY}" "${LUMORA_DEV_OTHER_UPDATE_PUB}")
  string(STRIP "${LUMORA_UPDATE_PUBLIC_KEY}" configured_key)
  if(configured_key STREQUAL "")
    # The setting holds the Base64 of the public-key file's text.
    find_program(LUMORA_OPENSSL_TOOL openssl REQUIRED)
    execute_process(
      COMMAND "${LUMORA_OPENSSL_TOOL}" base64 -A -in "${LUMORA_DEV_UPDATE_PUB}"
      RESULT_VARIABLE status OUTPUT_VARIABLE encoded ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not encode the development update key: ${errors}")
    endif()
    # A plain variable shadowing the empty cache entry, as with the development certificate.
    set(LUMORA_UPDATE_PUBLIC_KEY "${encoded}")
  endif()
endif()
