// Helpers for end-to-end scenarios, loaded before the scenario script on /app and
// /test/page when the development service runs with --scenario. Everything a scenario
// learns goes back to the test through report(); nothing here decides a verdict.
"use strict";

window.LumoraTest = (() => {
  const page = () => ({
    href: location.href,
    origin: location.origin,
    path: location.pathname,
    framed: window !== window.top,
  });

  async function post(path, body) {
    try {
      await fetch(path, { method: "POST", body, keepalive: true, headers: { "Content-Type": "text/plain" } });
    } catch (_) {
      // A page that is navigating away may lose its last report; the test times out on it.
    }
  }

  let paramsPromise = null;

  const api = {
    page,
    // One report line for the test: the page's own address is always included.
    report: (data) => post("/test/report", JSON.stringify({ page: page(), ...data })),
    log: (message) => post("/test/log", `${location.origin}${location.pathname}: ${message}`),
    params: () => (paramsPromise ??= fetch("/test/params").then((r) => r.json())),
    // Resolves true once the test (or another page) signals `name`, false at the time-out.
    wait: async (name, timeoutMs = 30000) => {
      const answer = await fetch(`/test/wait?name=${encodeURIComponent(name)}&timeout_ms=${timeoutMs}`);
      return answer.status === 200;
    },
    signal: (name) => post("/test/signal", JSON.stringify({ name })),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    // Resolves once the page has been painted (two animation frames), so that a screenshot
    // the test takes next shows this page rather than the one before it.
    painted: () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),

    // The desktop bridge, or null when this page has none.
    bridge: async () => {
      for (let tries = 0; !window.__LUMORA__ && tries < 20; tries++) await api.sleep(50);
      return window.__LUMORA__ ?? null;
    },

    // Calls a command and describes how it ended, so a report can say exactly what came back.
    //   {outcome: "ok", value} | {outcome: "app_error", code, message}
    //   {outcome: "plain_text", text} | {outcome: "no_bridge"} | {outcome: "other", text}
    probe: async (command, args = {}) => {
      const bridge = await api.bridge();
      if (!bridge) return { outcome: "no_bridge" };
      try {
        const value = await bridge.invoke(command, args);
        return { outcome: "ok", value: value === undefined ? null : value };
      } catch (reason) {
        if (typeof reason === "string") return { outcome: "plain_text", text: reason };
        if (reason && typeof reason === "object" && typeof reason.code === "string")
          return { outcome: "app_error", code: reason.code, message: reason.message };
        return { outcome: "other", text: String(reason) };
      }
    },

    // Subscribes to each event and records what arrives in `received`.
    //   subscribed[name] is "ok", "no_bridge", or the rejection as text.
    listen: async (names) => {
      const received = [];
      const subscribed = {};
      const bridge = await api.bridge();
      for (const name of names) {
        if (!bridge) {
          subscribed[name] = "no_bridge";
          continue;
        }
        try {
          await bridge.listen(name, (event) => {
            const payload = event && typeof event === "object" && "payload" in event ? event.payload : event;
            received.push({ event: name, payload: payload === undefined ? null : payload });
          });
          subscribed[name] = "ok";
        } catch (reason) {
          subscribed[name] = typeof reason === "string" ? reason : JSON.stringify(reason);
        }
      }
      return { subscribed, received };
    },

    // Runs the scenario once the document is parsed; a thrown error becomes a report.
    run: (body) => {
      const go = async () => {
        const origin = document.getElementById("test-origin");
        if (origin) origin.textContent = location.origin;
        try {
          await body();
        } catch (error) {
          await api.report({ type: "scenario_error", message: String(error && error.stack ? error.stack : error) });
        }
      };
      if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", go);
      else go();
    },
  };
  return api;
})();
