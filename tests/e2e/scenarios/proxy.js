// Lumora's own requests on the desktop's network path: once /app has loaded (through the
// proxy, as the web view goes), a forced update check and an upload of a picked file, each
// reported with how it ended.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  const bridge = await LumoraTest.bridge();
  if (!bridge) return LumoraTest.report({ type: "proxy_no_bridge" });
  const events = await LumoraTest.listen([
    "desktop://upload-progress",
    "desktop://upload-complete",
    "desktop://upload-failed",
  ]);
  const states = [];
  const settled = (status) => status === "ready" || status === "failed" || status === "idle";
  const waiters = [];
  await bridge.listen("desktop://update-state", (event) => {
    const state = event && typeof event === "object" && "payload" in event ? event.payload : event;
    states.push(state);
    if (settled(state.status)) waiters.splice(0).forEach((wake) => wake(state));
  });
  await LumoraTest.report({ type: "proxy_page_loaded" });

  // The background loop may be checking already; then the forced call answers busy and the
  // page waits for that check to settle.
  const pending = new Promise((resolve) => waiters.push(resolve));
  const checked = await LumoraTest.probe("check_update", { force: true });
  let status = checked.outcome === "ok" ? checked.value.status : null;
  if (status && !settled(status)) status = (await pending).status;
  await LumoraTest.report({ type: "proxy_update", status, checked, states });

  const picked = await LumoraTest.probe("select_and_upload", {
    folder: "/E2E",
    nativeKey: "fedcba9876543210fedcba9876543210",
    namespace: "e2e",
  });
  const id = picked.outcome === "ok" && picked.value.length === 1 ? picked.value[0] : null;
  const ended = () =>
    events.received.find((e) => e.event !== "desktop://upload-progress" && e.payload && e.payload.queueId === id);
  // Long enough for a small upload, short of the retries of an unreachable service.
  for (let i = 0; id && !ended() && i < 150; i++) await LumoraTest.sleep(100);
  await LumoraTest.report({ type: "proxy_upload", picked, ended: ended() ?? null });
});
