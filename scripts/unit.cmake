# PROGRAM=<service program> OUT=<file> BASE=<base directory>
# BINDIR=<where the programs are installed>: included by cmake --install.
# Writes the systemd unit the service program prints with --unit, for the
# programs as installed in BINDIR and the base directory BASE. cmake
# --install runs it for each service program, then installs the unit.
set(ENV{QV_BASE_DIR} "${BASE}")
set(ENV{QV_INSTALL_BIN_DIR} "${BINDIR}")
set(ENV{QV_REGISTRY_FILE} "/dev/null")
set(ENV{NOTIFY_SOCKET} "")
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND "${PROGRAM}" --unit OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --unit failed (${rc})")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
