# Runs at install time: writes the systemd user unit of the local account
# service with the service's absolute path under the prefix of this install
# (CMAKE_INSTALL_PREFIX here is the one given to `cmake --install --prefix`).
# Expects VELMARINTH_UNIT_TEMPLATE, VELMARINTH_UNIT_DIR, VELMARINTH_SERVICE_DIR
# and VELMARINTH_SERVICE_PORT.

function(velmarinth_under_prefix var path)
    if(IS_ABSOLUTE "${path}")
        set(${var} "${path}" PARENT_SCOPE)
    else()
        set(${var} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
    endif()
endfunction()

velmarinth_under_prefix(unit_dir "${VELMARINTH_UNIT_DIR}")
velmarinth_under_prefix(service_dir "${VELMARINTH_SERVICE_DIR}")

# One quoted word of a systemd command line: a prefix may hold blanks, and
# systemd reads "%" as a specifier. (It expands no variables in the program
# itself, so a "$" stays as it is.)
set(program "${service_dir}/velmarinth-local-service")
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
string(REPLACE "%" "%%" program "${program}")
if(program MATCHES "[\n\r]")
    message(FATAL_ERROR "The install prefix holds a line break; a systemd unit cannot name it")
endif()

file(READ "${VELMARINTH_UNIT_TEMPLATE}" unit)
string(REPLACE "@SERVICE_PROGRAM@" "\"${program}\"" unit "${unit}")
string(REPLACE "@SERVICE_PORT@" "${VELMARINTH_SERVICE_PORT}" unit "${unit}")

set(target "${unit_dir}/velmarinth-local-service.service")
message(STATUS "Installing: $ENV{DESTDIR}${target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${unit_dir}")
file(WRITE "$ENV{DESTDIR}${target}" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
