/* Linked into the release build with lld (cmake/release.cmake): the start-up
   code and the PLT, which run in every process, go in front of .text, beside
   the functions the order file puts first, instead of after its cold end. */
SECTIONS {
  .init : { KEEP(*(SORT_NONE(.init))) }
  .fini : { KEEP(*(SORT_NONE(.fini))) }
  .plt : { *(.plt) *(.iplt) }
} INSERT BEFORE .text;
