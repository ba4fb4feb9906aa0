/*
 * Holds the two JavaScript sources that carry a call from the page to the native handler and its
 * answer back. The page API numbers a call, keeps its promise in a map and dispatches the text as
 * a DOM event; the relay takes off the number, adds the page address and posts the call to the
 * host. The answer returns by the same steps and is matched to its promise by that number. Event
 * names and JSON keys are shared between both scripts, so they have to change together.
 */
#include "host/bridge_script.h"

#include <string>

#include "config/limits.h"

namespace lumora::host {

std::string_view page_api_script() {
  // send sets id last on a fresh object, so stringify puts it at the end: a first call invoke("x")
  // becomes {"kind":"invoke","command":"x","args":null,"id":1}. The relay relies on that ending to
  // find the id of an oversized text it does not parse. An answer whose id is not pending is
  // ignored, so a promise settles once.
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__LUMORA__")) return;
  // Captured now, before page script can replace them.
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;

  function send(call) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      call.id = id;
      let text;
      try {
        text = stringify(call);
      } catch (error) {
        reject("The arguments could not be sent: " + String(error && error.message || error));
        return;
      }
      pending.set(id, { resolve, reject });
      dispatch.call(doc, new Custom("lumora:call", { detail: text }));
    });
  }

  listen.call(doc, "lumora:answer", (event) => {
    let answer;
    try { answer = parse(event.detail); } catch (error) { return; }
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.ok) waiting.resolve(answer.value);
    else if (answer.error) waiting.reject({ code: answer.error.code, message: answer.error.message });
    else waiting.reject(String(answer.text));
  });

  listen.call(doc, "lumora:event", (event) => {
    let message;
    try { message = parse(event.detail); } catch (error) { return; }
    for (const id of message.listeners) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== message.event) continue;
      try {
        entry.handler({ event: message.event, id, payload: message.payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  });

  const api = Object.freeze({
    invoke(command, args) {
      return send({ kind: "invoke", command: String(command), args: args === undefined ? null : args });
    },
    listen(event, handler) {
      if (typeof handler !== "function") return Promise.reject("listen needs a handler function.");
      const name = String(event);
      return send({ kind: "listen", event: name }).then((id) => {
        handlers.set(id, { event: name, handler });
        let active = true;
        return () => {
          if (!active) return;
          active = false;
          handlers.delete(id);
          send({ kind: "unlisten", listener: id }).catch(() => {});
        };
      });
    },
  });
  Object.defineProperty(window, "__LUMORA__", { value: api, enumerable: false, writable: false, configurable: false });
})();
)JS";
  return kScript;
}

std::string_view relay_script() {
  // Ends in the middle of a statement: the size limit is put in as a number right after "longest =
  // ", and kBody starts with the semicolon that closes it.
  static constexpr std::string_view kHead = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.lumora;
  if (!native || window.top !== window) return;
  const doc = document;
  const known = new Set();
  const longest = )JS";
  // post runs its callback before it answers the page, so a new listener id is already in known
  // when the page learns of it. known starts empty in each document, which is how deliveries for
  // an earlier document's listeners get dropped. The address is written over any "page" the call
  // brought along. For an oversized text the last 32 characters are enough, as the longest ending
  // the pattern accepts has 22; with no match the id is null and no pending call is settled.
  static constexpr std::string_view kBody = R"JS(;

  function answer(id, reply) {
    reply.id = id;
    doc.dispatchEvent(new CustomEvent("lumora:answer", { detail: JSON.stringify(reply) }));
  }

  function post(message, id, then) {
    native.postMessage(message).then(
      (text) => {
        let reply;
        try { reply = JSON.parse(text); } catch (error) {
          reply = { ok: false, text: "The desktop bridge returned a malformed answer." };
        }
        then(reply);
        answer(id, reply);
      },
      (error) => answer(id, { ok: false, text: String(error && error.message || error) }));
  }

  doc.addEventListener("lumora:call", (event) => {
    if (typeof event.detail !== "string") return;
    // Each UTF-16 unit is at least one byte of UTF-8, so a longer text cannot be within the
    // host's limit: it is not parsed, and only its length goes to the host. The page's API
    // ends each call's text with its id.
    if (event.detail.length > longest) {
      const tail = /,"id":(\d{1,15})\}$/.exec(event.detail.slice(-32));
      post(event.detail.length, tail ? Number(tail[1]) : null, () => {});
      return;
    }
    let call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    if (!call || typeof call !== "object") return;
    const id = call.id;
    delete call.id;
    call.page = location.href;
    post(JSON.stringify(call), id, (reply) => {
      if (call.kind === "listen" && reply.ok) known.add(reply.value);
      if (call.kind === "unlisten") known.delete(call.listener);
    });
  });

  // Called by the host with one delivery; listeners of earlier documents are not ours.
  globalThis.__lumoraDeliver = (text) => {
    let message;
    try { message = JSON.parse(text); } catch (error) { return; }
    message.listeners = message.listeners.filter((id) => known.has(id));
    if (message.listeners.length === 0) return;
    doc.dispatchEvent(new CustomEvent("lumora:event", { detail: JSON.stringify(message) }));
  };
})();
)JS";
  // Built once, on the first call, and kept for the life of the program, so the returned view
  // stays valid; a view of a plain local string would dangle. With a limit of 1000 the script
  // would read "const longest = 1000;". Taking the number from the constant that admit_call checks
  // keeps both sides on the same limit.
  static const std::string script = std::string(kHead) + std::to_string(limits::kMaxBridgeCallBytes) + std::string(kBody);
  return script;
}

}  // namespace lumora::host
