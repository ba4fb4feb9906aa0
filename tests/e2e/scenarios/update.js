// Signed updates from the web application: follow the state through desktop://update-state,
// force a check, and (when asked) install what became ready. Parameters:
//   switch   words for POST /test/update before checking (what the manifest offers)
//   install  "yes" to call install_update once the update is ready
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  const params = await LumoraTest.params();
  const bridge = await LumoraTest.bridge();
  if (!bridge) return LumoraTest.report({ type: "update_no_bridge" });

  const events = [];
  const waiters = [];
  const payloadOf = (event) => (event && typeof event === "object" && "payload" in event ? event.payload : event);
  const settled = (status) => status === "ready" || status === "failed" || status === "idle";
  await bridge.listen("desktop://update-state", (event) => {
    const state = payloadOf(event);
    events.push({ event: "update-state", ...state });
    if (settled(state.status)) waiters.splice(0).forEach((wake) => wake(state));
  });
  await bridge.listen("desktop://persist-ui", (event) => {
    events.push({ event: "persist-ui", payload: payloadOf(event) ?? null });
    LumoraTest.report({ type: "update_persist_ui", events: [...events] });
  });
  const nextSettled = () => new Promise((resolve) => waiters.push(resolve));

  if (params.switch) await fetch("/test/update", { method: "POST", body: params.switch });

  // The background loop may be checking already; then the forced check answers with the
  // busy state and this page waits for that check to settle (and checks again if it
  // found nothing, having looked before the switch).
  let result = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    const pending = nextSettled();
    result = await LumoraTest.probe("check_update", { force: true });
    let status = result.outcome === "ok" ? result.value.status : null;
    if (status && !settled(status)) status = (await pending).status;
    if (status !== "idle") break;
  }
  await LumoraTest.report({
    type: "update_checked",
    result,
    status: await LumoraTest.probe("updater_status"),
    events: [...events],
  });
  if (params.install !== "yes") return;
  const installed = await LumoraTest.probe("install_update");
  // When the installer started Lumora is ending, and this report may never arrive.
  await LumoraTest.report({ type: "update_install_result", result: installed, events: [...events] });
});
