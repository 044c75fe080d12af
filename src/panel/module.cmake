# Embeds the page files (src/panel/web) into the library as byte arrays, so the
# program carries its panel page. Edits to the files regenerate the source.
set(ZARN_PANEL_WEB_DIR ${CMAKE_SOURCE_DIR}/src/panel/web)
set(ZARN_PANEL_WEB_FILES ${ZARN_PANEL_WEB_DIR}/index.html ${ZARN_PANEL_WEB_DIR}/app.js ${ZARN_PANEL_WEB_DIR}/style.css)
set(ZARN_PANEL_PAGE_CPP ${CMAKE_BINARY_DIR}/generated/panel_page.cpp)
add_custom_command(
  OUTPUT ${ZARN_PANEL_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ZARN_PANEL_PAGE_CPP} -DDIR=${ZARN_PANEL_WEB_DIR}
          "-DFILES=index.html;app.js;style.css" -P ${CMAKE_SOURCE_DIR}/src/panel/embed_page.cmake
  DEPENDS ${ZARN_PANEL_WEB_FILES} ${CMAKE_SOURCE_DIR}/src/panel/embed_page.cmake
  COMMENT "Embedding the panel page"
  VERBATIM)
target_sources(zarn PRIVATE ${ZARN_PANEL_PAGE_CPP})
