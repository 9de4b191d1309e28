# Compiles binary files into a target:
#   vask_embed(<target> <symbol> <file>)        a file that exists at configure time
#   vask_embed_built(<target> <symbol> <file>)  a file that the build makes
# Both define `extern "C++" const unsigned char <symbol>[]` and
# `const std::size_t <symbol>_len` in namespace vask_embedded.
# Run as a script (-DVASK_EMBED_SYMBOL= -DVASK_EMBED_IN= -DVASK_EMBED_OUT= -P) it
# writes one generated source.

function(_vask_embed_write symbol file out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(len EQUAL 0)
    set(bytes "0")  # an array may not be empty; the length says 0
  endif()
  set(text "// Generated from ${file}; do not edit.\n#include <cstddef>\nnamespace vask_embedded {\nextern const unsigned char ${symbol}[] = {${bytes}};\nextern const std::size_t ${symbol}_len = ${len};\n}\n")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE ${out} "${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  _vask_embed_write(${VASK_EMBED_SYMBOL} ${VASK_EMBED_IN} ${VASK_EMBED_OUT})
  return()
endif()

set(_VASK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(vask_embed target symbol file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.cpp)
  _vask_embed_write(${symbol} ${file} ${out})
  target_sources(${target} PRIVATE ${out})
endfunction()

function(vask_embed_built target symbol file)
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DVASK_EMBED_SYMBOL=${symbol} -DVASK_EMBED_IN=${file} -DVASK_EMBED_OUT=${out}
            -P ${_VASK_EMBED_SCRIPT}
    DEPENDS ${file} ${_VASK_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
