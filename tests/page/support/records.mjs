// Record fixtures shared by the browser tests and the unit tests, kept apart
// from the harness so that the unit tests load no browser driver.

/** A PortInfo record with defaults for the fields a test does not care about. */
export function port(fields = {}) {
  return {
    port: 8080,
    protocol: 'TCP',
    pid: 1234,
    process_name: 'node',
    command: 'node server.js',
    state: 'LISTEN',
    ...fields,
  };
}
