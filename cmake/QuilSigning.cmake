# Development code identity. The helper admits only code signed by its own team; in a
# development build that team is a throw-away authority made here, in the build tree, the
# first time the tree is configured. No key is ever committed.

find_program(QUIL_OPENSSL_PROGRAM openssl REQUIRED)

set(QUIL_SIGNING_DIR ${CMAKE_BINARY_DIR}/dev-signing)
set(QUIL_DEV_TEAM_ID "QUILDEV001" CACHE STRING "Team id (leaf OU) of development signatures")

function(_quil_signing_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${QUIL_SIGNING_DIR}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "development signing set-up failed: ${error}")
  endif()
endfunction()

if(NOT EXISTS ${QUIL_SIGNING_DIR}/anchor.pem)
  file(MAKE_DIRECTORY ${QUIL_SIGNING_DIR})
  file(CHMOD ${QUIL_SIGNING_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  _quil_signing_run(${QUIL_OPENSSL_PROGRAM} req -x509 -newkey ec
    -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout anchor.key -out anchor.pem -days 3650
    -subj "/CN=Quil VPN development anchor"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign")
  file(WRITE ${QUIL_SIGNING_DIR}/leaf.ext "keyUsage=critical,digitalSignature\n")
endif()

# A signing certificate per identifier, made once.
function(_quil_signing_leaf identifier)
  if(EXISTS ${QUIL_SIGNING_DIR}/${identifier}.pem)
    return()
  endif()
  _quil_signing_run(${QUIL_OPENSSL_PROGRAM} req -new -newkey ec
    -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ${identifier}.key -out ${identifier}.csr
    -subj "/OU=${QUIL_DEV_TEAM_ID}/CN=${identifier}")
  _quil_signing_run(${QUIL_OPENSSL_PROGRAM} x509 -req -in ${identifier}.csr -CA anchor.pem
    -CAkey anchor.key -CAcreateserial -days 3650 -extfile leaf.ext -out ${identifier}.pem)
endfunction()

# Signs a built program or library after each build: a detached CMS signature beside it.
function(quil_sign_target target identifier)
  if(NOT TARGET ${target})
    return()
  endif()
  _quil_signing_leaf(${identifier})
  set(stamp ${QUIL_SIGNING_DIR}/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${QUIL_OPENSSL_PROGRAM} cms -sign -binary -nosmimecap -outform DER
            -in $<TARGET_FILE:${target}> -out $<TARGET_FILE:${target}>.sig
            -signer ${QUIL_SIGNING_DIR}/${identifier}.pem
            -inkey ${QUIL_SIGNING_DIR}/${identifier}.key
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${target}
    COMMENT "Signing ${target} as ${identifier}"
    VERBATIM)
  add_custom_target(${target}-signature ALL DEPENDS ${stamp})
endfunction()

# Update packages are signed by the app's team under an identifier of their own, so no signed
# program or library passes for an update and no update for code.
set(QUIL_UPDATE_IDENTIFIER local.tarsen.quilvpn.update)

# Signs a file the build makes (not a target) as `identifier`: "<file>.sig" beside it, made again
# whenever the file changes. `target` names the step; it runs with every build.
function(quil_sign_file target file identifier)
  _quil_signing_leaf(${identifier})
  add_custom_command(OUTPUT ${file}.sig
    COMMAND ${QUIL_OPENSSL_PROGRAM} cms -sign -binary -nosmimecap -outform DER
            -in ${file} -out ${file}.sig
            -signer ${QUIL_SIGNING_DIR}/${identifier}.pem
            -inkey ${QUIL_SIGNING_DIR}/${identifier}.key
    DEPENDS ${file}
    COMMENT "Signing ${file} as ${identifier}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file}.sig)
endfunction()
