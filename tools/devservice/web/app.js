// The development web application: each native feature of Lumora desktop used the way the
// service's own pages use it, and shown the way a user sees it (an upload list with progress
// bars, banners, a sign-in state, a switch). The raw answers and events stay in a folded log.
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
  const KEY_STORAGE = "lumora-dev-native-key";
  const UI_STORAGE = "lumora-dev-ui";
  const byId = (id) => document.getElementById(id);

  // --- the raw log -------------------------------------------------------------------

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

  // --- commands ----------------------------------------------------------------------

  // Every command answers one of three ways: a value, the desktop's error record
  // {code, message}, or the bridge's plain text (no such command in this build, or a call it
  // could not decode). The page shows the first two as a user would see them and the third
  // as "not available", so commands that a build lacks leave the page usable.
  async function call(command, args) {
    const bridge = window.__LUMORA__;
    if (!bridge) {
      addLine("results", command, "no desktop bridge on this page", "error");
      return { ok: false, unavailable: true, text: "no desktop bridge" };
    }
    try {
      const result = await bridge.invoke(command, args ?? {});
      const value = result === undefined ? null : result;
      addLine("results", command, JSON.stringify(value), "ok");
      return { ok: true, value };
    } catch (reason) {
      if (reason && typeof reason === "object" && typeof reason.code === "string") {
        addLine("results", command, `${reason.code}: ${reason.message}`, "error");
        return { ok: false, error: { code: reason.code, message: String(reason.message) } };
      }
      addLine("results", command, `plain text: ${String(reason)}`, "error");
      return { ok: false, unavailable: true, text: String(reason) };
    }
  }

  // The desktop's own message for its errors; `unavailable` when the build lacks the command.
  function failureText(outcome, unavailable) {
    if (outcome.error) return outcome.error.message;
    return unavailable;
  }

  function setNote(id, text, tone) {
    const note = byId(id);
    note.textContent = text ?? "";
    if (tone) note.dataset.tone = tone;
    else delete note.dataset.tone;
  }

  function formValues(formId) {
    const values = {};
    for (const field of byId(formId).elements) {
      if (!field.name) continue;
      values[field.name] = field.type === "number" ? Number(field.value) : field.value;
    }
    return values;
  }

  function newNativeKey() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // The same key across reloads, so uploads of an earlier visit can be resumed.
  function nativeKey() {
    try {
      const kept = localStorage.getItem(KEY_STORAGE);
      if (kept && /^[0-9a-f]{32}$/.test(kept)) return kept;
      const fresh = newNativeKey();
      localStorage.setItem(KEY_STORAGE, fresh);
      return fresh;
    } catch (_) {
      return newNativeKey();
    }
  }

  // --- uploads -----------------------------------------------------------------------

  const uploads = new Map(); // queueId -> {queueId, uploadId, name, total, sent, percent, state, fileId, message}

  function formatSize(bytes) {
    if (!Number.isFinite(bytes)) return "";
    const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    return unit === 0 ? `${value} ${value === 1 ? "byte" : "bytes"}` : `${value.toFixed(1)} ${units[unit]}`;
  }

  function stateText(item) {
    switch (item.state) {
      case "uploading": return item.sent === 0 && item.percent < 100 ? "Starting…" : `Uploading ${item.percent}%`;
      case "resuming": return "Resuming…";
      case "done": return "Done";
      case "paused": return "Paused";
      case "failed": return "Failed";
      case "cancelled": return "Cancelled";
      default: return item.state;
    }
  }

  function detailText(item) {
    const size = item.total === undefined ? "" : formatSize(item.total);
    if (item.state === "done") return item.fileId ? `${size} · file id ${item.fileId}` : `${size} · stored`;
    if (item.message) return `${size} · ${item.message}`;
    if (item.state === "uploading" && item.total !== undefined)
      return `${formatSize(item.sent)} of ${size}`;
    return size;
  }

  function rowFor(item) {
    let row = document.querySelector(`.upload[data-queue-id="${CSS.escape(item.queueId)}"]`);
    if (row) return row;
    row = document.createElement("li");
    row.className = "upload";
    row.dataset.queueId = item.queueId;
    row.innerHTML = `
      <div class="file"><span class="name"></span><span class="detail"></span></div>
      <div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100"><div class="fill"></div></div>
      <span class="state"></span>
      <div class="actions">
        <button type="button" class="cancel">Cancel</button>
        <button type="button" class="resume">Resume</button>
      </div>`;
    row.querySelector(".cancel").addEventListener("click", () => cancelUpload(item.queueId));
    row.querySelector(".resume").addEventListener("click", () => resumeUploads([item.queueId]));
    byId("upload-list").prepend(row);
    return row;
  }

  function render(item) {
    const row = rowFor(item);
    row.dataset.state = item.state;
    row.dataset.percent = String(item.percent);
    row.querySelector(".name").textContent = item.name ?? item.queueId;
    row.querySelector(".name").title = item.name ?? "";
    row.querySelector(".detail").textContent = detailText(item);
    row.querySelector(".state").textContent = stateText(item);
    const bar = row.querySelector(".bar");
    bar.setAttribute("aria-valuenow", String(item.percent));
    bar.setAttribute("aria-label", `${item.name ?? "upload"} progress`);
    bar.querySelector(".fill").style.width = `${item.percent}%`;
    const running = item.state === "uploading" || item.state === "resuming";
    row.querySelector(".cancel").hidden = !running;
    // A changed source cannot be resumed: the user picks the file again.
    row.querySelector(".resume").hidden = running || item.state === "done" || item.code === "source_changed";
    byId("upload-empty").hidden = uploads.size > 0;
    summarise();
  }

  function update(queueId, changes) {
    const item = uploads.get(queueId) ?? { queueId, percent: 0, sent: 0, state: "uploading" };
    Object.assign(item, changes);
    uploads.set(queueId, item);
    render(item);
    return item;
  }

  function summarise() {
    let running = 0;
    let done = 0;
    for (const item of uploads.values()) {
      if (item.state === "uploading" || item.state === "resuming") running++;
      if (item.state === "done") done++;
    }
    const parts = [];
    if (running) parts.push(`${running} uploading`);
    if (done) parts.push(`${done} done`);
    byId("active-count").textContent = parts.join(" · ");
  }

  function onProgress(p) {
    if (!p || typeof p.queueId !== "string") return;
    const known = uploads.get(p.queueId);
    // A late progress event never undoes an ending the user has already seen.
    if (known && (known.state === "done" || known.state === "cancelled")) return;
    update(p.queueId, {
      uploadId: p.uploadId, name: p.name, percent: p.percent, sent: p.bytesSent, total: p.totalBytes,
      state: "uploading", message: "", code: "",
    });
  }

  function onComplete(p) {
    if (!p || typeof p.queueId !== "string") return;
    const known = uploads.get(p.queueId);
    update(p.queueId, {
      uploadId: p.uploadId, name: p.name, state: "done", percent: 100, fileId: p.fileId ?? null,
      sent: known?.total ?? 0, message: "", code: "",
    });
    refreshActiveCount();
  }

  function onFailed(p) {
    if (!p || typeof p.queueId !== "string") return;
    const paused = p.code === "network_error" || p.code === "session_expired";
    update(p.queueId, { uploadId: p.uploadId, name: p.name, state: paused ? "paused" : "failed", message: p.message, code: p.code });
    refreshActiveCount();
  }

  function uploadArgs() {
    const { folder, nativeKey: key, namespace } = formValues("upload-form");
    return { folder, nativeKey: key, namespace };
  }

  function showUploadMessage(text, tone) {
    setNote("upload-message", text, tone);
  }

  // Files announced by the enqueue carry their names in the first progress event; a row is
  // made here for any id that has not had one yet.
  function adopt(ids) {
    for (const id of ids) if (!uploads.has(id)) update(id, {});
  }

  async function chooseFiles() {
    const button = byId("choose-files");
    button.disabled = true;
    showUploadMessage("");
    try {
      const outcome = await call("select_and_upload", uploadArgs());
      if (!outcome.ok) return showUploadMessage(failureText(outcome, "Choosing files is not available in this build."), "bad");
      if (outcome.value.length === 0) return showUploadMessage("No files chosen.");
      adopt(outcome.value);
    } finally {
      button.disabled = false;
    }
  }

  async function uploadDropped(payload) {
    if (!payload || !Array.isArray(payload.paths)) return;
    flashDropZone();
    showUploadMessage("");
    const outcome = await call("upload_dropped_paths", { paths: payload.paths, dropId: payload.dropId ?? null, ...uploadArgs() });
    if (!outcome.ok) return showUploadMessage(failureText(outcome, "Uploading dropped files is not available in this build."), "bad");
    adopt(outcome.value);
  }

  async function cancelUpload(queueId) {
    const { namespace } = uploadArgs();
    const outcome = await call("cancel_upload", { uploadId: queueId, namespace });
    if (!outcome.ok) return showUploadMessage(failureText(outcome, "Cancelling uploads is not available in this build."), "bad");
    if (outcome.value === true) update(queueId, { state: "cancelled", message: "" });
    else showUploadMessage("That upload was no longer running.");
    refreshActiveCount();
  }

  async function resumeUploads(ids) {
    const { nativeKey: key, namespace } = uploadArgs();
    const args = ids ? { nativeKey: key, namespace, uploadIds: ids } : { nativeKey: key, namespace };
    const outcome = await call("resume_uploads", args);
    if (!outcome.ok) return showUploadMessage(failureText(outcome, "Resuming uploads is not available in this build."), "bad");
    for (const id of outcome.value) update(id, { state: "resuming", message: "", code: "" });
    if (ids && outcome.value.length === 0) showUploadMessage("Nothing to resume: the upload is no longer queued.");
    if (!ids) showUploadMessage(outcome.value.length ? `Resumed ${outcome.value.length} upload(s).` : "Nothing to resume.");
  }

  async function cancelAll() {
    const outcome = await call("cancel_all_uploads", {});
    if (!outcome.ok) return showUploadMessage(failureText(outcome, "Cancelling uploads is not available in this build."), "bad");
    for (const item of uploads.values())
      if (item.state === "uploading" || item.state === "resuming") update(item.queueId, { state: "cancelled" });
    showUploadMessage(`Cancelled ${outcome.value} running upload(s).`);
  }

  let countPending = false;
  async function refreshActiveCount() {
    if (countPending) return;
    countPending = true;
    try {
      const outcome = await call("active_upload_count", {});
      if (outcome.ok) byId("active-count").title = `The desktop counts ${outcome.value} active upload(s).`;
    } finally {
      countPending = false;
    }
  }

  function flashDropZone() {
    const zone = byId("drop-zone");
    zone.dataset.hover = "";
    setTimeout(() => delete zone.dataset.hover, 600);
  }

  // --- closing -------------------------------------------------------------------------

  function onCloseBlocked(p) {
    const count = p && Number.isFinite(p.activeUploads) ? p.activeUploads : 0;
    byId("close-text").textContent =
      `Lumora is still uploading ${count} ${count === 1 ? "file" : "files"}. ` +
      "The window stays open until they finish.";
    byId("close-banner").hidden = false;
  }

  async function cancelAndQuit() {
    const outcome = await call("cancel_uploads_and_exit", {});
    if (!outcome.ok) byId("close-text").textContent = failureText(outcome, "Quitting with running uploads is not available in this build.");
  }

  // --- sign-in -------------------------------------------------------------------------

  const AUTH_TEXT = {
    checking: "Checking your browser session…",
    authenticated: "Signed in",
    not_authenticated: "Not signed in",
    failed: "Sign-in failed",
  };

  function showAuth(status, detail) {
    const badge = byId("auth-state");
    badge.dataset.state = status;
    badge.textContent = AUTH_TEXT[status] ?? status;
    badge.title = detail ?? "";
  }

  async function signIn() {
    const button = byId("sign-in");
    button.disabled = true;
    try {
      const outcome = await call("start_browser_auth", {});
      if (outcome.ok && outcome.value && typeof outcome.value.status === "string") showAuth(outcome.value.status);
      else if (outcome.error) showAuth("failed", outcome.error.message);
      else showAuth("unavailable", "");
      if (outcome.unavailable) byId("auth-state").textContent = "Browser sign-in not available";
    } finally {
      button.disabled = false;
    }
  }

  // --- updates -------------------------------------------------------------------------

  function showUpdate(state) {
    if (!state || typeof state.status !== "string") return;
    const banner = byId("update-banner");
    const bar = byId("update-bar");
    const install = byId("update-install");
    const retry = byId("update-retry");
    const name = state.version ? `Lumora ${state.version}` : "The update";
    let text = "";
    let status = "";
    banner.dataset.tone = "info";
    bar.hidden = true;
    install.hidden = true;
    retry.hidden = true;
    switch (state.status) {
      case "checking":
        status = "Checking for updates…";
        break;
      case "downloading":
        text = `Downloading ${name}… ${state.progress}%`;
        status = text;
        bar.hidden = false;
        break;
      case "ready":
        text = `${name} is ready to install.`;
        status = text;
        install.hidden = false;
        break;
      case "installing":
        text = `Installing ${name}. Lumora restarts when it is done.`;
        status = text;
        break;
      case "failed":
        text = state.message || "The update failed.";
        status = text;
        banner.dataset.tone = "bad";
        retry.hidden = false;
        break;
      default:
        status = "No update waiting.";
    }
    bar.setAttribute("aria-valuenow", String(state.progress));
    bar.querySelector(".fill").style.width = `${state.progress}%`;
    byId("update-text").textContent = text;
    banner.hidden = text === "";
    byId("update-status").textContent = status;
  }

  async function checkUpdate() {
    const button = byId("check-update");
    button.disabled = true;
    try {
      const outcome = await call("check_update", { force: true });
      if (outcome.ok) showUpdate(outcome.value);
      else byId("update-status").textContent = failureText(outcome, "Updates are not available in this build.");
    } finally {
      button.disabled = false;
    }
  }

  async function installUpdate() {
    const outcome = await call("install_update", {});
    // On success the application ends and restarts; an answer means it did not install.
    if (outcome.ok) showUpdate(outcome.value);
    else {
      byId("update-text").textContent = failureText(outcome, "Installing updates is not available in this build.");
      byId("update-banner").hidden = false;
    }
  }

  async function loadUpdateStatus() {
    const outcome = await call("updater_status", {});
    if (outcome.ok) showUpdate(outcome.value);
    else byId("update-status").textContent = failureText(outcome, "Updates are not available in this build.");
  }

  // The desktop is about to install an update and restart: keep what the list shows.
  function persistUi() {
    try {
      sessionStorage.setItem(UI_STORAGE, JSON.stringify([...uploads.values()]));
    } catch (_) {
      // Storage refused: the list starts empty after the restart, as on any first visit.
    }
  }

  function restoreUi() {
    try {
      const kept = JSON.parse(sessionStorage.getItem(UI_STORAGE) ?? "[]");
      sessionStorage.removeItem(UI_STORAGE);
      for (const item of kept) {
        if (!item || typeof item.queueId !== "string") continue;
        // Whatever was running stopped with the restart; the user resumes it.
        const state = item.state === "uploading" || item.state === "resuming" ? "paused" : item.state;
        update(item.queueId, { ...item, state });
      }
    } catch (_) {
      // Nothing kept, or not readable: start empty.
    }
  }

  // --- window and privacy ------------------------------------------------------------

  async function setCaptureProtection(event) {
    const toggle = event.target;
    const wanted = toggle.checked;
    toggle.disabled = true;
    try {
      const outcome = await call("set_capture_protection", { enabled: wanted });
      if (!outcome.ok) {
        toggle.checked = !wanted;
        return setNote("capture-note", failureText(outcome, "Capture protection is not available in this build."));
      }
      toggle.checked = outcome.value.enabled === true;
      if (!outcome.value.supported) setNote("capture-note", "This system cannot hide windows from screen capture.");
      else setNote("capture-note", toggle.checked ? "Screenshots and screen sharing leave this window out." : "");
    } finally {
      toggle.disabled = false;
    }
  }

  async function openLink(event) {
    event.preventDefault();
    const link = event.currentTarget;
    setNote("link-note", "");
    const outcome = link.dataset.settings
      ? await call("open_media_settings", { device: link.dataset.settings })
      : await call("open_external", { url: link.href });
    if (!outcome.ok) setNote("link-note", failureText(outcome, "Opening links is not available in this build."));
  }

  // Pressing on the title bar moves the window, as on a native title bar.
  function dragFromTitleBar(event) {
    if (event.button !== 0 || event.target.closest("button, a, input, label")) return;
    call("start_window_drag", {});
  }

  // --- developer tools -----------------------------------------------------------------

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

  async function devCall(command, args) {
    const outcome = await call(command, args);
    if (outcome.ok) setNote("dev-note", `${command}: ${JSON.stringify(outcome.value)}`);
    else setNote("dev-note", `${command}: ${failureText(outcome, "not available in this build")}`);
    return outcome;
  }

  // --- events --------------------------------------------------------------------------

  function onEvent(name, payload) {
    switch (name) {
      case "desktop://files-dropped": return uploadDropped(payload);
      case "desktop://close-blocked": return onCloseBlocked(payload);
      case "desktop://upload-progress": return onProgress(payload);
      case "desktop://upload-complete": return onComplete(payload);
      case "desktop://upload-failed": return onFailed(payload);
      case "desktop://auth-status": return typeof payload === "string" && showAuth(payload);
      case "desktop://update-state": return showUpdate(payload);
      case "desktop://persist-ui": return persistUi();
      default: return undefined;
    }
  }

  async function subscribe(bridge) {
    for (const name of EVENTS) {
      try {
        await bridge.listen(name, (event) => {
          const payload = event && typeof event === "object" && "payload" in event ? event.payload : event;
          addLine("events", name, JSON.stringify(payload === undefined ? null : payload), "event");
          onEvent(name, payload);
        });
      } catch (reason) {
        addLine("events", name, `cannot subscribe: ${String(reason && reason.message ? reason.message : reason)}`, "error");
      }
    }
  }

  function wire() {
    byId("choose-files").addEventListener("click", chooseFiles);
    byId("resume-all").addEventListener("click", () => resumeUploads(null));
    byId("cancel-all").addEventListener("click", cancelAll);
    byId("close-keep").addEventListener("click", () => (byId("close-banner").hidden = true));
    byId("close-quit").addEventListener("click", cancelAndQuit);
    byId("sign-in").addEventListener("click", signIn);
    byId("check-update").addEventListener("click", checkUpdate);
    byId("update-install").addEventListener("click", installUpdate);
    byId("update-retry").addEventListener("click", checkUpdate);
    byId("capture-protection").addEventListener("change", setCaptureProtection);
    byId("title-bar").addEventListener("mousedown", dragFromTitleBar);
    for (const link of document.querySelectorAll("a[data-external], a[data-settings]")) link.addEventListener("click", openLink);
    for (const button of document.querySelectorAll("button[data-command]"))
      button.addEventListener("click", () => devCall(button.dataset.command, {}));
    for (const button of document.querySelectorAll("button[data-cache]"))
      button.addEventListener("click", () => devCall(button.dataset.cache, cacheArgs(button.dataset.cache)));
    byId("report-web-count").addEventListener("click", () =>
      devCall("set_web_upload_count", { count: Number(byId("web-count").value) }));
    byId("upload-form").elements.folder.addEventListener("input", (e) => (byId("folder-shown").textContent = e.target.value));

    // Files dragged over the window reach the desktop, which announces the drop; the page
    // only shows where to drop and keeps the web view from opening a file itself.
    const zone = byId("drop-zone");
    document.addEventListener("dragover", (e) => e.preventDefault());
    document.addEventListener("drop", (e) => e.preventDefault());
    zone.addEventListener("dragenter", () => (zone.dataset.hover = ""));
    zone.addEventListener("dragleave", () => delete zone.dataset.hover);
  }

  async function start() {
    byId("page-origin").textContent = location.origin;
    byId("native-key").value = nativeKey();
    byId("folder-shown").textContent = formValues("upload-form").folder;
    wire();
    restoreUi();
    // The service sends a browser sign-in's adopted session here: the page knows its own
    // session, whatever events the page before it saw.
    if (new URLSearchParams(location.search).get("signed_in") === "1") showAuth("authenticated");
    // The desktop injects its bridge before page scripts run; a short wait covers hosts
    // that add it a moment later.
    for (let tries = 0; !window.__LUMORA__ && tries < 20; tries++) await new Promise((r) => setTimeout(r, 50));
    const connection = byId("connection");
    if (!window.__LUMORA__) {
      connection.dataset.state = "absent";
      connection.textContent = "Not connected: open this page in Lumora desktop to use the native features.";
      for (const control of document.querySelectorAll("main button, #sign-in, main input[type=checkbox]")) control.disabled = true;
      return;
    }
    connection.dataset.state = "connected";
    connection.textContent = "Connected to Lumora desktop";
    await subscribe(window.__LUMORA__);
    await loadUpdateStatus();
  }

  document.addEventListener("DOMContentLoaded", start);
})();
