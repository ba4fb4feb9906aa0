// The service page's side of the release round trip (round-trip.sh), run by the installed
// Lumora on /app. Parameter "phase" names the round ("update", "refused"). Each start of
// Lumora reads what an earlier one kept (a cache entry, the web profile's localStorage and
// a cookie with a lifetime, the maximised window), forces an update check and, when an
// update is ready and this round has not asked for it yet, keeps those things (once) and
// presses Install. Every start reports what it found: "install": true when it installed.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  const { phase } = await LumoraTest.params();
  const bridge = await LumoraTest.bridge();
  if (!bridge) return LumoraTest.report({ type: "round_trip", phase, error: "no bridge" });
  const namespace = "release-round-trip";
  const valueOf = (result) => (result.outcome === "ok" ? result.value : null);

  const settled = (status) => status === "ready" || status === "failed" || status === "idle";
  const waiters = [];
  await bridge.listen("desktop://update-state", (event) => {
    const state = event && typeof event === "object" && "payload" in event ? event.payload : event;
    if (settled(state.status)) waiters.splice(0).forEach((wake) => wake(state));
  });
  // A background check may be under way; then the forced one answers busy and this waits
  // for it. One that settled idle before the service was asked is asked once more.
  let state = null;
  for (let attempt = 0; attempt < 2; attempt++) {
    const pending = new Promise((wake) => waiters.push(wake));
    const result = await LumoraTest.probe("check_update", { force: true });
    state = valueOf(result) ?? { status: "failed", message: JSON.stringify(result) };
    if (!settled(state.status))
      state = await Promise.race([pending, LumoraTest.sleep(90000).then(() => ({ status: "no answer in 90 s" }))]);
    if (state.status !== "idle") break;
  }

  const before = valueOf(await LumoraTest.probe("cache_get_json", { namespace, key: "written-before-the-update" }));
  const asked = valueOf(await LumoraTest.probe("cache_get_json", { namespace, key: `install-asked-${phase}` }));
  const kept = {
    cache: before,
    local_storage: localStorage.getItem("round-trip"),
    cookie: document.cookie.split("; ").includes("round_trip=kept"),
    // Maximised by openbox, the view spans the screen's width less a border (the screen is
    // 1920 wide; a window at its default size is 1280).
    maximized: window.outerWidth >= screen.availWidth - 40,
    size: [window.outerWidth, window.outerHeight, screen.availWidth, screen.availHeight],
  };
  const report = { type: "round_trip", phase, update: state, before, kept, install: false };
  if (state.status !== "ready" || asked !== null) return LumoraTest.report(report);

  if (before === null) {
    report.written = await LumoraTest.probe("cache_put_json", {
      namespace, key: "written-before-the-update", value: JSON.stringify({ round: phase, note: "kept across versions" }),
      ttlSeconds: 86400,
    });
    localStorage.setItem("round-trip", "kept");
    document.cookie = "round_trip=kept; max-age=86400; path=/; secure; samesite=strict";
    if (!kept.maximized) {
      report.maximize = await LumoraTest.probe("toggle_maximize");
      // window.json is written a second after the window changes (and at exit).
      await LumoraTest.sleep(2000);
    }
  }
  await LumoraTest.probe("cache_put_json", { namespace, key: `install-asked-${phase}`, value: "true", ttlSeconds: 86400 });
  report.install = true;
  await LumoraTest.report(report);
  // Lumora ends once its installer runs; the next start reports how it went.
  await LumoraTest.probe("install_update");
});
