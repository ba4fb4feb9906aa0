// Files dropped on the window from another application. The service's test page (not
// /app, whose application uploads drops by itself) reports every "desktop://files-dropped"
// it hears, uploads the first drop with upload_dropped_paths and reports how each upload
// ended.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed) return;
  if (location.pathname === "/app") {
    location.assign("/test/page?role=drop");
    return;
  }
  const events = await LumoraTest.listen([
    "desktop://files-dropped",
    "desktop://upload-complete",
    "desktop://upload-failed",
  ]);
  await LumoraTest.report({ type: "drop_ready", subscribed: events.subscribed });
  const drops = () => events.received.filter((e) => e.event === "desktop://files-dropped");

  for (let reported = 0; ; ) {
    while (drops().length === reported) await LumoraTest.sleep(100);
    const drop = drops()[reported++].payload;
    await LumoraTest.report({ type: "dropped", count: reported, drop });
    if (reported !== 1) continue;
    const uploaded = await LumoraTest.probe("upload_dropped_paths", {
      paths: drop.paths,
      dropId: drop.dropId,
      folder: "/E2E",
      nativeKey: "0123456789abcdef0123456789abcdef",
      namespace: "e2e",
    });
    const ids = uploaded.outcome === "ok" ? uploaded.value : [];
    const ended = () =>
      events.received.filter((e) => e.event !== "desktop://files-dropped" && ids.includes(e.payload && e.payload.queueId));
    for (let i = 0; i < 600 && ended().length < ids.length; i++) await LumoraTest.sleep(100);
    await LumoraTest.report({ type: "uploaded", uploaded, ended: ended() });
  }
});
