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

// Tidewatch's own network namespace, and others as the back end names them:
// a record's `netns` and `namespace` members, to spread into a fixture.
export const OWN_NAMESPACE = { netns: '4026531840', namespace: null };
export const NAMESPACES = {
  container: { netns: '4026532301', namespace: { kind: 'container', name: 'web-1', id: '3f2a9c1b7d4e' } },
  pod: {
    netns: '4026532302',
    namespace: {
      kind: 'pod',
      name: '5c1e7f6a-2b3d-4e8f-9a0b-1c2d3e4f5a6b',
      id: '5c1e7f6a-2b3d-4e8f-9a0b-1c2d3e4f5a6b',
    },
  },
  service: { netns: '4026532303', namespace: { kind: 'service', name: 'nginx.service', id: '4026532303' } },
  named: { netns: '4026532304', namespace: { kind: 'named', name: 'blue', id: '4026532304' } },
  other: { netns: '4026532305', namespace: { kind: 'other', name: '4026532305', id: '4026532305' } },
};
