# Splits an https origin into host and port, refusing anything that is not exactly
# scheme + host + optional port: a path, user info or another scheme would make every
# origin comparison in the client mean something other than what the builder intended.
function(lumora_parse_service_origin origin out_host out_port)
  string(TOLOWER "${origin}" lowered)
  if(NOT lowered MATCHES "^https://([a-z0-9]([a-z0-9.-]*[a-z0-9])?|\\[[0-9a-f:.]+\\])(:([0-9]+))?$")
    message(FATAL_ERROR "LUMORA_SERVICE_ORIGIN must be an https origin such as https://host or https://host:port, got '${origin}'")
  endif()
  set(host "${CMAKE_MATCH_1}")
  set(port "${CMAKE_MATCH_4}")
  if(port STREQUAL "")
    set(port 443)
  endif()
  if(port LESS 1 OR port GREATER 65535)
    message(FATAL_ERROR "LUMORA_SERVICE_ORIGIN port out of range: ${port}")
  endif()
  math(EXPR port "${port}")  # drops leading zeros, as the URL parser does
  set(${out_host} "${host}" PARENT_SCOPE)
  set(${out_port} "${port}" PARENT_SCOPE)
endfunction()
