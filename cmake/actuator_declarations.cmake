# The physics library's public actuator declaration modules and the SHA-256 digests of their
# sources: the loaders accept exactly these files, and the kernel runtime's context module lists
# the same digests by module name. One list serves both.
set(YARVEL_ACTUATOR_DECLARATIONS clamping.motor_clamp clamping.position_clamp implicit_effort
  drives.pd_drive clamping.effort_clamp drives.pid_drive drives._linearization)
set(YARVEL_ACTUATOR_SOURCE_DIR ${CMAKE_SOURCE_DIR}/rirura/python/rirura/_src/actuators)

# The digest of `declaration`'s source (an edited source reconfigures).
function(yarvel_actuator_declaration_digest declaration out_var)
  string(REPLACE "." "/" declaration_path ${declaration})
  set(source ${YARVEL_ACTUATOR_SOURCE_DIR}/${declaration_path}.py)
  file(SHA256 ${source} digest)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  set(${out_var} ${digest} PARENT_SCOPE)
endfunction()
