// Port records for the page benchmarks: a mix of names, protocols and states
// shaped like a busy machine's, the same for the same count.
import { port } from '../../tests/page/support/harness.mjs';

const NAMES = [
  'node',
  'postgres',
  'Google Chrome Helper',
  'nginx',
  'redis-server',
  'python3',
  'rapportd',
  'ControlCenter',
  'mDNSResponder',
  'java',
];
const STATES = ['LISTEN', 'ESTABLISHED', 'TIME_WAIT', 'CLOSE_WAIT', 'UNKNOWN'];

export function records(count) {
  return Array.from({ length: count }, (_, index) => {
    const name = NAMES[index % NAMES.length];
    const udp = index % 7 === 0;
    const state = udp ? 'UNKNOWN' : STATES[index % STATES.length];
    const number = (index * 7919) % 65536;
    const connected = state !== 'LISTEN' && state !== 'UNKNOWN';
    return port({
      port: number,
      local_address: connected ? `10.0.0.2:${40000 + (index % 20000)}` : `127.0.0.1:${number}`,
      remote_address: connected ? `10.0.${index % 250}.9:${number}` : null,
      family: 'IPv4',
      protocol: udp ? 'UDP' : 'TCP',
      pid: 100 + ((index * 104729) % 90000),
      process_name: name,
      command: `/usr/local/bin/${name.toLowerCase().replace(/ /g, '-')} --config /etc/${name}/${index}.conf --workers ${index % 16}`,
      state,
    });
  });
}
