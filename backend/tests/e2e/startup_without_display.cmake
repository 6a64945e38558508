# Runs the application with no X11 or Wayland display and checks that it ends
# with status 1 and the fatal start-up message, rather than crashing or hanging.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=GDK_BACKEND
          XDG_RUNTIME_DIR=/nonexistent-tidewatch-runtime ${APP}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE error
  TIMEOUT 30)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "expected exit status 1, got '${status}'; stderr: ${error}")
endif()
if(NOT error MATCHES "^error while running tidewatch application: [^\n]+\n$")
  message(FATAL_ERROR "unexpected standard error: '${error}'")
endif()
if(NOT output STREQUAL "")
  message(FATAL_ERROR "unexpected standard output: '${output}'")
endif()
