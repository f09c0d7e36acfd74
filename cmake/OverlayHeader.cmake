# The one header that overlay library builds include (the toolchain's runtime include folder): the
# CPU context record and the overlay host interface, copied from the runtime's own headers at build
# time, so a library never compiles against a layout the runtime does not have.
set(KESTRAVIN_OVERLAY_INCLUDE_DIR ${CMAKE_BINARY_DIR}/overlay_include)
set(KESTRAVIN_OVERLAY_HEADER ${KESTRAVIN_OVERLAY_INCLUDE_DIR}/kestravin_overlay.h)
set(kestravin_overlay_header_parts
    ${CMAKE_SOURCE_DIR}/runtime/core/cpu_state_abi.h
    ${CMAKE_SOURCE_DIR}/overlay/overlay_host_abi.h)
add_custom_command(
  OUTPUT ${KESTRAVIN_OVERLAY_HEADER}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${KESTRAVIN_OVERLAY_HEADER}" "-DPARTS=${kestravin_overlay_header_parts}"
          "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" -P ${CMAKE_SOURCE_DIR}/cmake/overlay_header_write.cmake
  DEPENDS ${kestravin_overlay_header_parts} ${CMAKE_SOURCE_DIR}/cmake/overlay_header_write.cmake
  COMMENT "Overlay library header"
  VERBATIM)
add_custom_target(overlay_header ALL DEPENDS ${KESTRAVIN_OVERLAY_HEADER})
