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

// The records of `count` loopback listeners of one process from the `first`,
// as hold_sockets holds `size` of them for page_stall_benchmark.
export function listeners(count, first, size) {
  return Array.from({ length: count }, (_, offset) => {
    const index = first + offset;
    const port = 20000 + (index % 40000);
    return {
      port,
      protocol: 'TCP',
      pid: 4242,
      process_name: 'hold_sockets',
      command: `/work/build/bench/hold_sockets ${size}`,
      state: 'LISTEN',
      start_time: '12345',
      local_address: `127.1.${Math.floor(index / 40000)}.0:${port}`,
      remote_address: null,
      family: 'IPv4',
      bytes_sent: 0,
      bytes_received: 0,
      cookie: String(1000 + index),
      supervisor: null,
    };
  });
}
