# The frpc executable carried inside the program. -DZARN_BUNDLED_FRPC=<file>
# links that file's bytes into zarn through an assembler .incbin (no source
# array: the file is 16 MB); without the option the carried content is empty.

enable_language(ASM)
set(ZARN_EMBED_DIGEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/digest.cmake CACHE INTERNAL "")

# zarn_embed_file(<target> <symbol> <file>): adds to <target> the bytes of
# <file> (none when <file> is empty) as <symbol>_start, with their length as
# the 64-bit <symbol>_size.
function(zarn_embed_file target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}.S)
  set(incbin "")
  if(file)
    get_filename_component(file "${file}" ABSOLUTE)
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "embedded file not found: ${file}")
    endif()
    string(REPLACE "\\" "\\\\" quoted "${file}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    set(incbin "  .incbin \"${quoted}\"")
  endif()
  if(WIN32)
    set(section "  .section .rdata,\"dr\"")
    set(type_start "")
    set(type_size "")
    set(note "")
  else()
    set(section "  .section .rodata.${symbol},\"a\",%progbits")
    set(type_start "  .type ${symbol}_start, %object")
    set(type_size "  .type ${symbol}_size, %object")
    set(note "  .section .note.GNU-stack,\"\",%progbits")
  endif()
  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT "${section}
  .balign 16
  .globl ${symbol}_start
${type_start}
${symbol}_start:
${incbin}
${symbol}_end:
  .balign 8
  .globl ${symbol}_size
${type_size}
${symbol}_size:
  .quad ${symbol}_end - ${symbol}_start
${note}
")
  target_sources(${target} PRIVATE ${out})
  if(file)
    set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${file}")
  endif()

  # <symbol>_digest: the 32-byte SHA-256 digest of the bytes, computed by the
  # build whenever the file changes.
  set(digest_out ${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}_digest.S)
  set(depends ${ZARN_EMBED_DIGEST_SCRIPT})
  if(file)
    list(APPEND depends "${file}")
  endif()
  set(win OFF)
  if(WIN32)
    set(win ON)
  endif()
  add_custom_command(OUTPUT ${digest_out}
                     COMMAND ${CMAKE_COMMAND} "-DIN=${file}" "-DOUT=${digest_out}" -DSYMBOL=${symbol} -DWIN=${win}
                             -P ${ZARN_EMBED_DIGEST_SCRIPT}
                     DEPENDS ${depends} VERBATIM)
  target_sources(${target} PRIVATE ${digest_out})
endfunction()

zarn_embed_file(zarn zarn_bundled_frpc "${ZARN_BUNDLED_FRPC}")

# Which file this build carries, for the test that compares the bytes.
set(ZARN_BUNDLED_FRPC_QUOTED "")
if(ZARN_BUNDLED_FRPC)
  get_filename_component(ZARN_BUNDLED_FRPC_QUOTED "${ZARN_BUNDLED_FRPC}" ABSOLUTE)
endif()
string(REPLACE "\\" "\\\\" ZARN_BUNDLED_FRPC_QUOTED "${ZARN_BUNDLED_FRPC_QUOTED}")
string(REPLACE "\"" "\\\"" ZARN_BUNDLED_FRPC_QUOTED "${ZARN_BUNDLED_FRPC_QUOTED}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/bundled/bundled_build.hpp @ONLY CONTENT
     "#pragma once\n#define ZARN_BUNDLED_FRPC_FILE \"@ZARN_BUNDLED_FRPC_QUOTED@\"\n")
