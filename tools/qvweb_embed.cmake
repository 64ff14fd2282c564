# Writes the page of qvweb (its HTML, CSS and script) into a header of
# raw string literals, so that the program carries its page.
#   cmake -DOUT=<header> -DSRC=<tools dir> -P qvweb_embed.cmake
set(text "// Made by tools/qvweb_embed.cmake from tools/qvweb_page.*: do not edit.\n#pragma once\n")
foreach(part html css js)
  file(READ "${SRC}/qvweb_page.${part}" body)
  string(FIND "${body}" ")qvweb\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "qvweb_page.${part} holds the text that ends a raw string")
  endif()
  string(APPEND text "static const char kQvwebPage_${part}[] = R\"qvweb(${body})qvweb\";\n")
endforeach()
file(WRITE "${OUT}.new" "${text}")
configure_file("${OUT}.new" "${OUT}" COPYONLY)
