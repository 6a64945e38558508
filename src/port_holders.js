// Who runs a row's process and who holds its port, from the records alone:
// the label of its service or container, its address with the family told,
// the network namespace its socket is in, the processes it shares its socket
// with, and what an answer of get_port_holders says after a kill. Reads
// nothing but its arguments and the page's texts, so it also runs outside
// the page.
/* global pageLanguages, t */
(() => {
  'use strict';

  function textOf(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  // ---- who runs it ---------------------------------------------------------

  /** "nginx.service", "docker 3f4e2b1a9c8d", or '' for no supervisor (or a socket unit not known). */
  function supervisorLabel(supervisor) {
    if (!supervisor || typeof supervisor !== 'object') return '';
    if (supervisor.kind === 'container') return [textOf(supervisor.runtime), textOf(supervisor.id)].join(' ').trim();
    return textOf(supervisor.unit);
  }

  // Runtimes whose client stop_supervisor can run; the others start the
  // container again (kubernetes) or have no client of their own (containerd).
  const STOPPABLE_RUNTIMES = new Set(['docker', 'podman']);

  /** Whether stop_supervisor can stop `supervisor`: never a scope, a socket with no unit, or a pod's container. */
  function canStopSupervisor(supervisor) {
    if (!supervisor || typeof supervisor !== 'object') return false;
    switch (supervisor.kind) {
      case 'service':
      case 'user-service':
      case 'socket':
        return textOf(supervisor.unit) !== '';
      case 'container':
        return STOPPABLE_RUNTIMES.has(supervisor.runtime) && textOf(supervisor.id) !== '';
      default:
        return false;
    }
  }

  /** Whether `supervisor` is something that starts its process again after a kill (a scope does not). */
  function restartsProcesses(supervisor) {
    return Boolean(supervisor) && typeof supervisor === 'object' && supervisor.kind !== 'scope';
  }

  // ---- where it listens ----------------------------------------------------

  /**
   * The local address as shown: lsof writes the any-address of both
   * families as "*", so an IPv6 one is written "[::]:80", as IPv6 writes it,
   * and the IPv4 and IPv6 listeners of one port read apart.
   */
  function localAddressText(record) {
    const local = textOf(record.local_address);
    return record.family === 'IPv6' && local.startsWith('*:') ? `[::]${local.slice(1)}` : local;
  }

  /**
   * The port of the row's own end: the one a kill may free. A connection's
   * `port` is its far end's, so the local address decides where there is
   * one; null when the row has neither.
   */
  function localPortOf(record) {
    const local = textOf(record.local_address);
    if (local) {
      const match = /:(\d+)$/.exec(local);
      return match ? Number(match[1]) : null;
    }
    const port = Number(record.port);
    return Number.isInteger(port) && port > 0 ? port : null;
  }

  // ---- which network it is in ---------------------------------------------

  const NAMESPACE_KINDS = new Set(['container', 'pod', 'service', 'named', 'other']);

  /**
   * The network namespace of the record's socket as {kind, name, id}, or
   * null in Tidewatch's own. A namespace of the wrong shape names nothing
   * the page could show, so it reads as none; a kind the page does not know
   * yet reads as "other", as the socket is still not in our own.
   */
  function namespaceOf(record) {
    const namespace = record.namespace;
    if (namespace === null || typeof namespace !== 'object' || typeof namespace.kind !== 'string') return null;
    const name = typeof namespace.name === 'string' ? namespace.name : '';
    const id = typeof namespace.id === 'string' ? namespace.id : '';
    if (name === '' && id === '') return null;
    return { kind: NAMESPACE_KINDS.has(namespace.kind) ? namespace.kind : 'other', name: name || id, id };
  }

  /** "📦 web-1", "pod 5c1e…", "ip netns blue", … in the current language; '' in Tidewatch's own namespace. */
  function namespaceLabel(record) {
    const namespace = namespaceOf(record);
    return namespace ? t(`namespace_label_${namespace.kind}`, { name: namespace.name }) : '';
  }

  /**
   * "container web-1 (3f2a9c1b7d4e)", "service nginx.service", … in
   * `language` (the current one when not given); '' for none.
   */
  function describeNamespace(record, language) {
    const namespace = namespaceOf(record);
    if (!namespace) return '';
    const { name, id } = namespace;
    const kind = t(`namespace_word_${namespace.kind}`, undefined, language);
    // A pod's name is its id, and so is a container's that has no name of its own.
    return id === '' || id === name
      ? t('namespace_description', { kind, name }, language)
      : t('namespace_description_id', { kind, name, id }, language);
  }

  /**
   * What a search finds the namespace by: its description in each language,
   * a line each, which holds its kind's word, its name and its id; '' for none.
   */
  function namespaceSearchText(record) {
    if (!namespaceOf(record)) return '';
    return [...new Set(pageLanguages().map((language) => describeNamespace(record, language)))].join('\n');
  }

  /** What a drawn row shows of the namespace, in no language: '' for none. */
  function namespaceKey(record) {
    const namespace = namespaceOf(record);
    return namespace ? `${namespace.kind}\u0000${namespace.name}\u0000${namespace.id}` : '';
  }

  /**
   * The arguments that send a command about the record's socket into its
   * namespace: {netns} outside Tidewatch's own, else none, so that the calls
   * about our own keep their shape. A namespace of the wrong shape still
   * says the socket is not in ours; the command goes where the socket is.
   */
  function namespaceArguments(record) {
    const { netns, namespace } = record;
    const elsewhere = namespace !== null && namespace !== undefined;
    return elsewhere && typeof netns === 'string' && netns !== '' ? { netns } : {};
  }

  // ---- who shares it -------------------------------------------------------

  // The same socket, held by several processes (a master and the workers it
  // forked): the kernel's cookie names the socket itself, not a descriptor
  // of it, so every holder's record carries the same one. Null where no list
  // of the kernel's saw the socket: such a record is never said to share it.
  function socketKeyOf(record) {
    return textOf(record.cookie);
  }

  /** The other processes, [{pid, name}], that hold the very socket of `record`, from `records`. */
  function socketSharers(record, records) {
    const key = socketKeyOf(record);
    if (!key) return [];
    return uniqueProcesses(records.filter((other) => other.pid !== record.pid && socketKeyOf(other) === key));
  }

  /**
   * `sharers` told apart by whether each descends from the process `pid`:
   * `chains` holds each one's get_process_chain answer ([itself, its parent,
   * …]), in the same order. A sharer whose chain could not be read counts as
   * independent: only its chain could show that it ends with the process.
   */
  function splitByDescent(pid, sharers, chains) {
    const descendants = [];
    const independent = [];
    sharers.forEach((sharer, index) => {
      const chain = chains[index];
      const descends =
        Array.isArray(chain) &&
        textOf(chain[0]?.pid) === textOf(sharer.pid) &&
        chain.slice(1).some((link) => textOf(link?.pid) === textOf(pid));
      (descends ? descendants : independent).push(sharer);
    });
    return { descendants, independent };
  }

  function uniqueProcesses(records) {
    const seen = new Map();
    for (const record of records) {
      if (!seen.has(record.pid)) seen.set(record.pid, { pid: record.pid, name: textOf(record.process_name) });
    }
    return [...seen.values()].sort((a, b) => a.pid - b.pid);
  }

  /** "nginx (4371), nginx (4374)", joined with `separator`. */
  function processList(processes, separator = ', ') {
    return processes.map(({ pid, name }) => (name ? `${name} (${pid})` : textOf(pid))).join(separator);
  }

  // ---- after a kill --------------------------------------------------------

  /**
   * What an answer of get_port_holders says about `port` after `killed`'s
   * process ended: free, or held by processes; those among them not in
   * `before` (the list as the kill found it) that run the same program or
   * under the same supervisor were, as far as the page can tell, started again.
   */
  function portOutcome(holders, port, before, killed) {
    const own = Array.isArray(holders) ? holders.filter((record) => localPortOf(record) === port) : [];
    const processes = uniqueProcesses(own);
    const known = new Set(before.map((record) => record.pid));
    const name = textOf(killed.process_name);
    const label = supervisorLabel(killed.supervisor);
    const again = new Set(
      own
        .filter(
          (record) => textOf(record.process_name) === name || (label && supervisorLabel(record.supervisor) === label),
        )
        .map((record) => record.pid),
    );
    return {
      free: processes.length === 0,
      holders: processes,
      started: processes.filter((process) => !known.has(process.pid) && again.has(process.pid)),
      records: own,
    };
  }

  // stop_supervisor's refusal for want of rights carries what to run instead on a line of its own.
  const ADMIN_MARK = '\nrun as administrator: ';

  /** A rejection of stop_supervisor split into its reason and, when rights were missing, the command to run. */
  function stopFailure(error) {
    const text = textOf(error);
    const at = text.indexOf(ADMIN_MARK);
    if (at < 0) return { reason: text, command: '' };
    return { reason: text.slice(0, at), command: text.slice(at + ADMIN_MARK.length).split('\n')[0] };
  }

  Object.assign(window, {
    supervisorLabel,
    canStopSupervisor,
    restartsProcesses,
    localAddressText,
    localPortOf,
    namespaceOf,
    namespaceLabel,
    describeNamespace,
    namespaceSearchText,
    namespaceKey,
    namespaceArguments,
    socketSharers,
    splitByDescent,
    processList,
    portOutcome,
    stopFailure,
  });
})();
