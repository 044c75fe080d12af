# The resources of zarn-client.exe (included by CMakeLists.txt for Windows):
# the version record from src/version.hpp, the application manifest, the icon
# (drawn by scripts/windows/make-icon.py) and the message table the event log
# source points to (packaging/windows/messages.mc, compiled by windmc).

file(STRINGS ${CMAKE_SOURCE_DIR}/src/version.hpp ZARN_VERSION_LINE REGEX "kVersion = ")
string(REGEX REPLACE ".*kVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+).*" "\\1;\\2;\\3" ZARN_VERSION_PARTS
       "${ZARN_VERSION_LINE}")
list(LENGTH ZARN_VERSION_PARTS ZARN_VERSION_COUNT)
if(NOT ZARN_VERSION_COUNT EQUAL 3)
  message(FATAL_ERROR "src/version.hpp: no version of the form X.Y.Z in: ${ZARN_VERSION_LINE}")
endif()
list(JOIN ZARN_VERSION_PARTS "." ZARN_VERSION)
list(JOIN ZARN_VERSION_PARTS "," ZARN_VERSION_COMMAS)
set(ZARN_VERSION_COMMAS "${ZARN_VERSION_COMMAS},0")
set(ZARN_VERSION_QUAD "${ZARN_VERSION}.0")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/version.hpp)

set(res ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${res})
set(ZARN_MANIFEST ${res}/zarn-client.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/zarn-client.manifest ${ZARN_MANIFEST} @ONLY)

find_program(ZARN_WINDMC NAMES x86_64-w64-mingw32-windmc REQUIRED)
find_program(ZARN_PYTHON NAMES python3 REQUIRED)
set(ZARN_ICON ${res}/zarn-client.ico)
set(ZARN_MESSAGES_RC ${res}/messages.rc)
add_custom_command(OUTPUT ${ZARN_ICON}
  COMMAND ${ZARN_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/windows/make-icon.py ${ZARN_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/windows/make-icon.py VERBATIM)
add_custom_command(OUTPUT ${ZARN_MESSAGES_RC} ${res}/messages.h
  COMMAND ${ZARN_WINDMC} -r ${res} -h ${res} ${CMAKE_SOURCE_DIR}/packaging/windows/messages.mc
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/windows/messages.mc VERBATIM)

set(ZARN_RC ${res}/zarn-client.rc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/zarn-client.rc.in ${ZARN_RC} @ONLY)
# windres reads the generated files named in the .rc: a change to them rebuilds it.
set_source_files_properties(${ZARN_RC} PROPERTIES OBJECT_DEPENDS "${ZARN_ICON};${ZARN_MESSAGES_RC};${ZARN_MANIFEST}")
set_property(SOURCE ${ZARN_RC} APPEND PROPERTY INCLUDE_DIRECTORIES ${res})
target_sources(zarn-client PRIVATE ${ZARN_RC})
# The program's version for the installer (scripts/windows/msi.sh).
file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${ZARN_VERSION}\n")
