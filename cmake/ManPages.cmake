# The man pages of the Linux build: each page has one source,
# docs/man/<name>.<section>.scd, that scdoc turns into roff at build time:
# <build>/man/<name>.<section> (what `man -l` reads and the build checks) and
# <name>.<section>.gz beside it (gzip -9n, as Debian wants it), which is
# installed into share/man/man<section>.
#
# Run with -P, this file converts one page:
#   cmake -DSCDOC=... -DGZIP=... -DSOURCE=page.scd -DOUTPUT=page.1 -P ManPages.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${OUTPUT}.new"
    ERROR_VARIABLE problem RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${OUTPUT}.new")
    message(FATAL_ERROR "scdoc cannot convert ${SOURCE}: ${problem}")
  endif()
  # -n leaves the name and time out of the archive: the same page always
  # gives the same bytes.
  execute_process(COMMAND "${GZIP}" -9 -n -c "${OUTPUT}.new" OUTPUT_FILE "${OUTPUT}.gz"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip cannot compress ${OUTPUT}")
  endif()
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
  return()
endif()

find_program(TILLWIRE_SCDOC scdoc)
if(NOT TILLWIRE_SCDOC)
  message(FATAL_ERROR "scdoc is needed for the man pages (Debian package scdoc; tools/install-deps installs it)")
endif()
find_program(TILLWIRE_GZIP gzip REQUIRED)

set(TILLWIRE_MAN_PAGES tillwire.1 tillwire.ini.5 tillwire-watch.1 ecr-emulator.1)
set(TILLWIRE_MAN_DIR "${CMAKE_BINARY_DIR}/man")
file(MAKE_DIRECTORY "${TILLWIRE_MAN_DIR}")
set(tillwire_man_outputs)
foreach(page IN LISTS TILLWIRE_MAN_PAGES)
  set(source "${CMAKE_SOURCE_DIR}/docs/man/${page}.scd")
  set(output "${TILLWIRE_MAN_DIR}/${page}")
  add_custom_command(
    OUTPUT "${output}" "${output}.gz"
    COMMAND "${CMAKE_COMMAND}" "-DSCDOC=${TILLWIRE_SCDOC}" "-DGZIP=${TILLWIRE_GZIP}" "-DSOURCE=${source}"
      "-DOUTPUT=${output}" -P "${CMAKE_CURRENT_LIST_FILE}"
    DEPENDS "${source}" "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Man page ${page}"
    VERBATIM)
  list(APPEND tillwire_man_outputs "${output}" "${output}.gz")
  string(REGEX MATCH "[0-9]+$" section "${page}")
  install(FILES "${output}.gz" DESTINATION "share/man/man${section}")
endforeach()
add_custom_target(man_pages ALL DEPENDS ${tillwire_man_outputs})
