// The development web application: every native feature of Lumora desktop one click away,
// with each answer and each event shown as it arrives.
"use strict";

(() => {
  const EVENTS = [
    "app_ready",
    "desktop://files-dropped",
    "desktop://close-blocked",
    "desktop://upload-progress",
    "desktop://upload-complete",
    "desktop://upload-failed",
    "desktop://auth-status",
    "desktop://update-state",
    "desktop://persist-ui",
  ];
  const byId = (id) => document.getElementById(id);

  function addLine(listId, label, detail, kind) {
    const item = document.createElement("li");
    item.dataset.kind = kind;
    const time = document.createElement("time");
    time.textContent = new Date().toLocaleTimeString();
    const name = document.createElement("strong");
    name.textContent = label;
    const body = document.createElement("code");
    body.textContent = detail;
    item.append(time, " ", name, " ", body);
    const list = byId(listId);
    list.prepend(item);
    while (list.children.length > 200) list.lastElementChild.remove();
  }

  // A rejection is either the desktop's error record {code, message} or the bridge's plain text.
  function describeRejection(reason) {
    if (reason && typeof reason === "object" && "code" in reason) return `${reason.code}: ${reason.message}`;
    return `plain text: ${String(reason)}`;
  }

  async function call(command, args) {
    const bridge = window.__LUMORA__;
    if (!bridge) {
      addLine("results", command, "no desktop bridge on this page", "error");
      return;
    }
    try {
      const result = await bridge.invoke(command, args ?? {});
      addLine("results", command, JSON.stringify(result === undefined ? null : result), "ok");
      return result;
    } catch (reason) {
      addLine("results", command, describeRejection(reason), "error");
    }
  }

  function formValues(formId) {
    const values = {};
    for (const field of byId(formId).elements) {
      if (!field.name) continue;
      values[field.name] = field.type === "number" ? Number(field.value) : field.value;
    }
    return values;
  }

  function toBase64(text) {
    let binary = "";
    for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
    return btoa(binary);
  }

  function cacheArgs(command) {
    const { namespace, key, value, ttlSeconds } = formValues("cache-form");
    switch (command) {
      case "cache_put_json": return { namespace, key, value, ttlSeconds };
      case "cache_put_binary": return { namespace, key, data: toBase64(value), mime: "text/plain", ttlSeconds };
      case "cache_stats": return { namespace };
      case "cache_clear": return { namespace };
      default: return { namespace, key };
    }
  }

  function newNativeKey() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  async function subscribe(bridge) {
    for (const name of EVENTS) {
      try {
        await bridge.listen(name, (event) => {
          const payload = event && typeof event === "object" && "payload" in event ? event.payload : event;
          addLine("events", name, JSON.stringify(payload === undefined ? null : payload), "event");
          if (name === "desktop://files-dropped") uploadDropped(payload);
        });
      } catch (reason) {
        addLine("events", name, `cannot subscribe: ${describeRejection(reason)}`, "error");
      }
    }
  }

  // What the web application does with a drop: upload exactly the paths the desktop announced.
  function uploadDropped(payload) {
    if (!payload || !Array.isArray(payload.paths)) return;
    const { folder, nativeKey, namespace } = formValues("upload-form");
    call("upload_dropped_paths", { paths: payload.paths, dropId: payload.dropId ?? null, folder, nativeKey, namespace });
  }

  function wireButtons() {
    for (const button of document.querySelectorAll("button[data-command]")) {
      button.addEventListener("click", () =>
        call(button.dataset.command, button.dataset.args ? JSON.parse(button.dataset.args) : {}));
    }
    for (const button of document.querySelectorAll("button[data-cache]")) {
      button.addEventListener("click", () => call(button.dataset.cache, cacheArgs(button.dataset.cache)));
    }
    for (const button of document.querySelectorAll("button[data-upload]")) {
      button.addEventListener("click", () => {
        const { folder, nativeKey, namespace } = formValues("upload-form");
        const args = button.dataset.upload === "resume_uploads" ? { nativeKey, namespace } : { folder, nativeKey, namespace };
        call(button.dataset.upload, args);
      });
    }
  }

  async function start() {
    byId("page-origin").textContent = location.origin;
    byId("native-key").value = newNativeKey();
    wireButtons();
    // The desktop injects its bridge before page scripts run; a short wait covers hosts
    // that add it a moment later.
    for (let tries = 0; !window.__LUMORA__ && tries < 20; tries++) await new Promise((r) => setTimeout(r, 50));
    const connection = byId("connection");
    if (!window.__LUMORA__) {
      connection.dataset.state = "absent";
      connection.textContent = "Not connected: open this page in Lumora desktop to use the native features.";
      return;
    }
    connection.dataset.state = "connected";
    connection.textContent = "Connected to Lumora desktop";
    await subscribe(window.__LUMORA__);
  }

  document.addEventListener("DOMContentLoaded", start);
})();
