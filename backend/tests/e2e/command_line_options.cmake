# Runs the real binary with each command line below and no display at all, so
# that an option which fell through to opening the window ends with status 1
# instead of passing. Needs -DAPP=<tidewatch> -DVERSION=<project version>.

set(usage_line "Usage: tidewatch \\[--show-port PORT\\]\n       tidewatch --port PORT \\[--host \\[USER@\\]HOST\\[:PORT\\]\\] \\[--json\\]\n       tidewatch --why PORT \\[--protocol tcp\\|udp\\] \\[--json\\]\n       tidewatch --help \\| --version\n")

# expect(<status> <stdout regex> <stderr regex> <argument>...)
function(expect status stdout_pattern stderr_pattern)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=GDK_BACKEND
            XDG_RUNTIME_DIR=/nonexistent-tidewatch-runtime ${APP} ${ARGN}
    RESULT_VARIABLE actual_status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE error
    TIMEOUT 30)
  if(NOT actual_status STREQUAL "${status}" OR NOT output MATCHES "${stdout_pattern}"
     OR NOT error MATCHES "${stderr_pattern}")
    message(SEND_ERROR "tidewatch ${ARGN}: status '${actual_status}' (expected ${status})\n"
                       "stdout: '${output}'\nstderr: '${error}'")
  endif()
endfunction()

string(REPLACE "." "\\." version_pattern "${VERSION}")
expect(0 "^tidewatch ${version_pattern}\n$" "^$" --version)
foreach(help IN ITEMS --help -h)
  expect(0 "^${usage_line}.*--port PORT .*--version         print the version and exit\n$" "^$" ${help})
endforeach()
expect(2 "^$" "^tidewatch: unknown option '--verbose'\n${usage_line}$" --verbose)
expect(2 "^$" "^tidewatch: unknown option '-v'\n${usage_line}$" -v)
expect(2 "^$" "^tidewatch: unexpected argument 'http://localhost:8080'\n${usage_line}$"
       http://localhost:8080)
expect(2 "^$" "^tidewatch: unexpected argument 'extra'\n${usage_line}$" --version extra)
expect(2 "^$" "^tidewatch: unknown option '--bogus'\n${usage_line}$" --bogus --version)
expect(2 "^$" "^tidewatch: '--version' takes no other arguments\n${usage_line}$" --version --help)
expect(2 "^$" "^tidewatch: '-h' takes no other arguments\n${usage_line}$" -h --port 80)

# --port and --show-port take one port number, 1 to 65535, and --json goes
# with --port only. (What --port answers is terminal_answer_test's.)
foreach(port IN ITEMS 0 65536 abc -1 +80 8080x)
  string(REPLACE "+" "\\+" port_pattern "${port}")
  set(problem "invalid port '${port_pattern}': expected a number from 1 to 65535")
  expect(2 "^$" "^tidewatch: ${problem}\n${usage_line}$" --port ${port})
  expect(2 "^$" "^tidewatch: ${problem}\n${usage_line}$" --show-port=${port})
endforeach()
expect(2 "^$" "^tidewatch: invalid port '': expected a number from 1 to 65535\n${usage_line}$" --port=)
expect(2 "^$" "^tidewatch: '--port' needs a port number\n${usage_line}$" --json --port)
expect(2 "^$" "^tidewatch: '--json' needs '--port' or '--why'\n${usage_line}$" --json)
expect(2 "^$" "^tidewatch: '--json' needs '--port' or '--why'\n${usage_line}$" --show-port 80 --json)
expect(2 "^$" "^tidewatch: '--port' given twice\n${usage_line}$" --port 80 --port 81)
expect(2 "^$" "^tidewatch: '--port' and '--show-port' cannot be combined\n${usage_line}$"
       --port 80 --show-port 81)
expect(2 "^$" "^tidewatch: unexpected argument '81'\n${usage_line}$" --port 80 81)

# --why takes a port as --port does, --protocol goes with it only, and it
# combines with no other port option.
expect(2 "^$" "^tidewatch: invalid port '0': expected a number from 1 to 65535\n${usage_line}$" --why 0)
expect(2 "^$" "^tidewatch: '--why' needs a port number\n${usage_line}$" --why)
expect(2 "^$" "^tidewatch: '--port' and '--why' cannot be combined\n${usage_line}$"
       --port 80 --why 81)
expect(2 "^$" "^tidewatch: invalid protocol 'sctp': expected tcp or udp\n${usage_line}$"
       --why 80 --protocol sctp)
expect(2 "^$" "^tidewatch: '--protocol' needs '--why'\n${usage_line}$" --port 80 --protocol tcp)
expect(2 "^$" "^tidewatch: '--host' needs '--port'\n${usage_line}$" --why 80 --host web1)

# --host goes with --port only, and a host that ssh could read as an option
# or a shell could read as more than a name is refused before ssh runs.
expect(2 "^$" "^tidewatch: '--host' needs '--port'\n${usage_line}$" --host web1)
expect(2 "^$" "^tidewatch: '--host' needs '--port'\n${usage_line}$" --show-port 80 --host web1)
expect(2 "^$" "^tidewatch: '--host' needs a host name\n${usage_line}$" --port 80 --host)
expect(2 "^$" "^tidewatch: invalid host: a host name must not begin with '-'\n${usage_line}$"
       --port 80 --host -oProxyCommand=x)
expect(2 "^$" "^tidewatch: invalid host: the character '\\|' in the host name\n${usage_line}$"
       --port 80 --host "a|b")
