# cmake -DOUT=<header> -DPARTS=<headers;...> -DSOURCE_DIR=<repo> -P overlay_header_write.cmake
# Each part keeps its own include guard, so the parts' includes of one another fall away once the
# earlier part is in; the copy therefore stands alone.
set(text "/* Written by the Kestravin build from its runtime headers; do not edit. */\n")
foreach(part ${PARTS})
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${part})
  file(READ ${part} body)
  string(APPEND text "\n/* ---- ${rel} ---- */\n${body}")
endforeach()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
