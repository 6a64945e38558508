// What an answer of why_port says, in the page's language: whether a server
// can bind the port now and, when it cannot, the first cause found, with
// what else matters (the bind with SO_REUSEADDR, a forward, a reserved
// port). Built from the answer's members, never from its English summary.
// Reads nothing but its arguments and the page's texts, so it also runs
// outside the page.
/* global t, tn */
(() => {
  'use strict';

  function textOf(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  /** The deciding bind: TCP on 0.0.0.0 without SO_REUSEADDR, or UDP's where only UDP was asked. */
  function decidingBind(answer, reuse = false) {
    const protocol = answer.protocol === 'UDP' ? 'UDP' : 'TCP';
    return answer.bind.find(
      (result) =>
        result && result.protocol === protocol && result.address === '0.0.0.0' && result.reuse_address === reuse,
    );
  }

  function closingCause(closing) {
    const states = Object.entries(closing.states ?? {})
      .map(([state, count]) => (Object.keys(closing.states).length > 1 ? `${state} ${count}` : state))
      .join(', ');
    const seconds = Math.ceil((Number(closing.longest_ms) || 0) / 1000);
    return tn('verdict_cause_closing', Number(closing.count) || 0, { states, seconds });
  }

  function unownedCause(socket) {
    if (socket.reason === 'another_user') return t('verdict_cause_another_user', { owner: textOf(socket.owner) });
    if (socket.reason === 'no_process') return t('verdict_cause_no_process');
    return t('verdict_cause_out_of_sight');
  }

  /** The first cause of a failed bind, in the order the back end's summary takes them. */
  function causeOf(answer, result) {
    if (answer.privileged === true && result !== 'Address already in use') {
      return t('verdict_cause_privileged', { start: textOf(answer.unprivileged_port_start ?? 1024) });
    }
    if (result !== 'Address already in use') return t('verdict_cause_bind_failed', { reason: textOf(result) });
    const [holder] = answer.holders;
    if (holder) {
      const params = { name: textOf(holder.process_name), pid: textOf(holder.pid) };
      if (answer.holders.length === 1) return t('verdict_cause_holder', params);
      return t('verdict_cause_holders', { ...params, count: answer.holders.length - 1 });
    }
    if (answer.unowned.length > 0) return unownedCause(answer.unowned[0]);
    if (answer.closing) return closingCause(answer.closing);
    return t('verdict_cause_unseen');
  }

  function isAnswer(answer) {
    return (
      answer !== null &&
      typeof answer === 'object' &&
      Number.isInteger(answer.port) &&
      Array.isArray(answer.bind) &&
      Array.isArray(answer.holders) &&
      Array.isArray(answer.unowned) &&
      (answer.verdict === 'free' || answer.verdict === 'busy')
    );
  }

  /** The verdict of a why_port answer as one line, or '' for an answer that is not one. */
  function portVerdictText(answer) {
    if (!isAnswer(answer)) return '';
    const parts = [];
    const deciding = decidingBind(answer);
    if (answer.verdict === 'free' || !deciding) {
      parts.push(t('verdict_free', { port: answer.port }));
    } else {
      parts.push(t('verdict_busy', { port: answer.port, cause: causeOf(answer, deciding.result) }));
      const reuse = decidingBind(answer, true);
      if (answer.protocol !== 'UDP' && reuse && reuse.result === 'ok') parts.push(t('verdict_reuse_ok'));
    }
    const forward = Array.isArray(answer.forwards) ? answer.forwards[0] : undefined;
    if (forward) {
      parts.push(t('verdict_forward', { target: `${textOf(forward.target_address)}:${textOf(forward.target_port)}` }));
    }
    if (answer.reserved === true) parts.push(t('verdict_reserved'));
    return parts.join(t('verdict_separator'));
  }

  Object.assign(globalThis, { portVerdictText });
})();
