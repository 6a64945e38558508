/*
 * Builds the JavaScript that a shell injects into its page, by placing the shell's post expression
 * between two fixed halves of text. Inside the script, invoke and the three dialog calls each
 * build a plain message object and hand it to send, which posts it and turns the reply envelope
 * into a resolved or rejected promise. An answer too large for the reply takes a second step: send
 * fetches the text from the given path and settles it the same way.
 */
#include "page_call/bridge_script.hpp"

namespace tidewatch {
namespace {

// Stops in the middle of a statement, right after the equals sign, so what follows must be a
// complete JavaScript expression. The semicolon that ends it is the first character of kAfterPost.
constexpr std::string_view kBeforePost = R"js(
(() => {
  'use strict';
  const post = )js";

// A post that fails with the text {"ok":5} still resolves with 5, because isEnvelope recognises
// the opening key; an engine error such as "timeout" does not match and rejects as it stands. The
// `fetched` flag permits a single fetch per call, so a fetched body cannot send the page on to
// another path. JSON.stringify gives undefined for a function, which is why invoke falls back to
// '{}' a second time. The defined property is neither writable nor configurable and its object is
// frozen, so later page scripts cannot replace the calls.
constexpr std::string_view kAfterPost = R"js(;
  const describe = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string'
      ? error.message
      : String(error);

  // Taken now, before the page's own scripts could replace it.
  const fetchResource = window.fetch.bind(window);

  // A large answer waits in the shell under a path of the page's own origin,
  // to be fetched once.
  const fetchAnswer = async (path) => {
    let response;
    try {
      response = await fetchResource(path, { cache: 'no-store' });
      if (response.ok) return await response.text();
    } catch (error) {
      throw `the answer could not be fetched: ${describe(error)}`;
    }
    throw `the answer was no longer kept to be fetched (status ${response.status})`;
  };

  const send = (message) =>
    new Promise((resolve, reject) => {
      const settle = (text, fetched) => {
        // A reply the engine could not carry arrives as undefined, not as an error.
        if (typeof text !== 'string') {
          reject(`the answer did not reach the page (it arrived as ${typeof text})`);
          return;
        }
        let answer;
        try {
          answer = JSON.parse(text);
        } catch (error) {
          reject(`the answer could not be read: ${describe(error)}`);
          return;
        }
        if (answer !== null && typeof answer === 'object' && 'ok' in answer) resolve(answer.ok);
        else if (!fetched && answer !== null && typeof answer === 'object' && typeof answer.fetch === 'string')
          fetchAnswer(answer.fetch).then((body) => settle(body, true), reject);
        else reject(answer !== null && typeof answer === 'object' ? answer.err : String(answer));
      };
      // The shell's answers all come as the reply's error text (an envelope
      // of JSON); an error of the engine's own is not one and is passed on.
      const isEnvelope = (text) => typeof text === 'string' && /^\{"(ok|err|fetch)":/.test(text);
      try {
        post(message).then(
          (text) => settle(text, false),
          (error) => {
            const text = describe(error);
            if (isEnvelope(text)) settle(text, false);
            else reject(text);
          },
        );
      } catch (error) {
        reject(describe(error));
      }
    });

  const dialogOptions = (options) =>
    typeof options === 'string' ? { title: options } : (options !== null && typeof options === 'object' ? options : {});

  const dialog = (kind, text, options) => {
    let message;
    try {
      const { title, type } = dialogOptions(options);
      message = {
        kind,
        text: String(text),
        title: title === undefined ? '' : String(title),
        level: type === undefined ? 'info' : String(type),
      };
    } catch (error) {
      return Promise.reject(describe(error));
    }
    return send(message);
  };

  const invoke = (command, args) => {
    // Checked here as well as natively: WebKit drops the calling script's
    // completion when postMessage is handed a value it cannot clone.
    if (typeof command !== 'string') return Promise.reject('the command name must be a string');
    let argsText;
    try {
      argsText = args === undefined ? '{}' : JSON.stringify(args);
    } catch (error) {
      return Promise.reject(`cannot encode args: ${describe(error)}`);
    }
    return send({ kind: 'invoke', command, args: argsText === undefined ? '{}' : argsText });
  };

  Object.defineProperty(window, 'tidewatch', {
    value: Object.freeze({
      invoke,
      message: (text, options) => dialog('message', text, options).then(() => undefined),
      ask: (text, options) => dialog('ask', text, options),
      confirm: (text, options) => dialog('confirm', text, options),
    }),
    enumerable: true,
  });
})();
)js";

}  // namespace

// Inserts post_function verbatim, with no quoting or checking, so it must come from the shell's
// own code and parse as one expression.
std::string bridge_script(std::string_view post_function) {
  std::string script;
  // The three lengths add up to the exact size of the result, so the appends below need no further
  // allocation.
  script.reserve(kBeforePost.size() + post_function.size() + kAfterPost.size());
  script.append(kBeforePost).append(post_function).append(kAfterPost);
  return script;
}

}  // namespace tidewatch
