# The update service this build trusts: the two update hosts, the two manifest signing keys, the
# code-signing keys of installers with their signer names, the expected signer names and the product's
# web site. They are build settings, written into a generated header; nothing read at run time changes
# them. No private key belongs in the repository. A build that names no keys trusts no manifest and no
# installer; the default hosts lie under ".invalid", where no server answers.
set(HALVANE_UPDATE_PRIMARY_HOST "https://updates.halvane.invalid" CACHE STRING
    "Base URL of the primary update host (https://host[:port], no path)")
set(HALVANE_UPDATE_FALLBACK_HOST "https://updates-fallback.halvane.invalid" CACHE STRING
    "Base URL of the fallback update host (https://host[:port], no path)")
set(HALVANE_UPDATE_KEY_1 "" CACHE STRING
    "First manifest signing key: id:base64 (an id of a lower-case letter and a digit, a 72-byte P-256 public blob)")
set(HALVANE_UPDATE_KEY_2 "" CACHE STRING "Second manifest signing key, as HALVANE_UPDATE_KEY_1")
set(HALVANE_CODE_SIGNING_KEYS "" CACHE STRING
    "Installer signing keys: signer name=base64 P-256 public blob, separated by semicolons")
set(HALVANE_UPDATE_SIGNERS "" CACHE STRING "Expected installer signer names, separated by semicolons")
set(HALVANE_WEBSITE "https://www.halvane.invalid" CACHE STRING "The product's public web site")

set(_host_pattern "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
set(_key_pattern "^[a-z][0-9]:[A-Za-z0-9+/]+=*$")
set(_name_pattern "^[^\";=\\\\]+$")
foreach(host HALVANE_UPDATE_PRIMARY_HOST HALVANE_UPDATE_FALLBACK_HOST)
  if(NOT "${${host}}" MATCHES "${_host_pattern}")
    message(FATAL_ERROR "${host} must be https://host[:port] without a path: '${${host}}'")
  endif()
endforeach()
set(_manifest_keys)
foreach(key HALVANE_UPDATE_KEY_1 HALVANE_UPDATE_KEY_2)
  if(NOT "${${key}}" STREQUAL "")
    string(LENGTH "${${key}}" _length)
    if(NOT "${${key}}" MATCHES "${_key_pattern}" OR NOT _length EQUAL 99)
      message(FATAL_ERROR "${key} must be an id (a lower-case letter and a digit), a colon and 96 base64 characters")
    endif()
    list(APPEND _manifest_keys "${${key}}")
  endif()
endforeach()
foreach(entry IN LISTS HALVANE_CODE_SIGNING_KEYS)
  if(NOT entry MATCHES "^[^\";=\\\\]+=[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "HALVANE_CODE_SIGNING_KEYS entries must be 'signer name=base64': '${entry}'")
  endif()
endforeach()
foreach(entry IN LISTS HALVANE_UPDATE_SIGNERS)
  if(NOT entry MATCHES "${_name_pattern}")
    message(FATAL_ERROR "HALVANE_UPDATE_SIGNERS entries hold no quote, backslash, '=' or ';': '${entry}'")
  endif()
endforeach()
if(NOT HALVANE_WEBSITE MATCHES "^https://[^\" \\\\]+$")
  message(FATAL_ERROR "HALVANE_WEBSITE must be an https address: '${HALVANE_WEBSITE}'")
endif()
string(JOIN ";" HALVANE_UPDATE_KEYS_TEXT ${_manifest_keys})
set(HALVANE_UPDATE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/update-service)
configure_file(${CMAKE_SOURCE_DIR}/src/update/update_service_build.h.in
               ${HALVANE_UPDATE_GENERATED_DIR}/update_service_build.h @ONLY)
# The update helper's text, compiled into the program.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/src/update/apply-update.py)
file(READ ${CMAKE_SOURCE_DIR}/src/update/apply-update.py HALVANE_APPLY_HELPER_TEXT)
configure_file(${CMAKE_SOURCE_DIR}/src/update/apply_update_script.h.in
               ${HALVANE_UPDATE_GENERATED_DIR}/apply_update_script.h @ONLY)
