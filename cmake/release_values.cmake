# Values only the release knows: the published SHA-256 digests of the two
# runtime archives, the model file and the legacy model file, the digest of
# the released llama-server, and the model publisher's organisation. No
# defaults: a build without them ships a manifest that fails validation, so
# setup stops before downloading anything.
set(TOLMAK_LLAMA_BINARIES_SHA256 "" CACHE STRING "SHA-256 of llama-b10448-bin-win-cuda-12.4-x64.zip")
set(TOLMAK_CUDA_RUNTIME_DLLS_SHA256 "" CACHE STRING "SHA-256 of cudart-llama-bin-win-cuda-12.4-x64.zip")
set(TOLMAK_MODEL_SHA256 "" CACHE STRING "SHA-256 of Tolmak3.8-27B-UD-Q4_K_XL.gguf")
set(TOLMAK_LEGACY_MODEL_SHA256 "" CACHE STRING "SHA-256 of the legacy read-only model file")
set(TOLMAK_LLAMA_SERVER_SHA256 "" CACHE STRING "SHA-256 of the released llama-server of build b10448")
set(TOLMAK_MODEL_PUBLISHER "" CACHE STRING "Organisation of the model repository on the model hosting service")

set(_release_defs)
foreach(_name TOLMAK_LLAMA_BINARIES_SHA256 TOLMAK_CUDA_RUNTIME_DLLS_SHA256 TOLMAK_MODEL_SHA256
              TOLMAK_LEGACY_MODEL_SHA256 TOLMAK_LLAMA_SERVER_SHA256)
  string(LENGTH "${${_name}}" _length)
  if(NOT _length EQUAL 0 AND (NOT _length EQUAL 64 OR NOT "${${_name}}" MATCHES "^[0-9a-f]+$"))
    message(FATAL_ERROR "${_name} must be 64 lower-case hexadecimal characters")
  endif()
  list(APPEND _release_defs "${_name}=\"${${_name}}\"")
endforeach()
if(NOT "${TOLMAK_MODEL_PUBLISHER}" MATCHES "^[A-Za-z0-9._-]*$")
  message(FATAL_ERROR "TOLMAK_MODEL_PUBLISHER must be a plain organisation name")
endif()
list(APPEND _release_defs "TOLMAK_MODEL_PUBLISHER=\"${TOLMAK_MODEL_PUBLISHER}\"")
# Only the one file that holds the shipped values sees them.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/provisioning/production_config.cpp
                            TARGET_DIRECTORY tolmak_provisioning
                            PROPERTIES COMPILE_DEFINITIONS "${_release_defs}")
