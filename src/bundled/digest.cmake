# Run as a build step (cmake -DIN=<file> -DOUT=<file> -DSYMBOL=<name> [-DWIN=ON]
# -P digest.cmake): writes an assembler file that holds the SHA-256 digest of
# IN (of no bytes when IN is empty) as the 32 bytes <name>_digest, so that the
# program need not digest embedded bytes when it starts.
if(IN)
  file(SHA256 "${IN}" hex)
else()
  string(SHA256 hex "")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE ",$" "" bytes "${bytes}")
if(WIN)
  set(section "  .section .rdata,\"dr\"")
  set(note "")
else()
  set(section "  .section .rodata.${SYMBOL}_digest,\"a\",%progbits")
  set(note "  .section .note.GNU-stack,\"\",%progbits")
endif()
file(WRITE "${OUT}.new" "${section}
  .globl ${SYMBOL}_digest
${SYMBOL}_digest:
  .byte ${bytes}
${note}
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
