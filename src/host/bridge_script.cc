#include "host/bridge_script.h"

namespace lumora::host {

std::string_view page_api_script() {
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
  static constexpr std::string_view kScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.lumora;
  if (!native || window.top !== window) return;
  const doc = document;
  const known = new Set();

  function answer(id, reply) {
    reply.id = id;
    doc.dispatchEvent(new CustomEvent("lumora:answer", { detail: JSON.stringify(reply) }));
  }

  doc.addEventListener("lumora:call", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    if (!call || typeof call !== "object") return;
    const id = call.id;
    delete call.id;
    call.page = location.href;
    native.postMessage(JSON.stringify(call)).then(
      (text) => {
        let reply;
        try { reply = JSON.parse(text); } catch (error) {
          reply = { ok: false, text: "The desktop bridge returned a malformed answer." };
        }
        if (call.kind === "listen" && reply.ok) known.add(reply.value);
        if (call.kind === "unlisten") known.delete(call.listener);
        answer(id, reply);
      },
      (error) => answer(id, { ok: false, text: String(error && error.message || error) }));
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
  return kScript;
}

}  // namespace lumora::host
