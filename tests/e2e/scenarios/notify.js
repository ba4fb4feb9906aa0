// Uploads that end while the person looks at Lumora, and while they look elsewhere. The
// service's test page (not /app, whose application uploads drops by itself) takes one drop
// of files and uploads them in rounds the test starts, each once the window has (or has
// lost) the focus the round needs; it reports how each round ended.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed) return;
  if (location.pathname === "/app") {
    location.assign("/test/page?role=notify");
    return;
  }
  const key = "0123456789abcdef0123456789abcdef";
  const events = await LumoraTest.listen([
    "desktop://files-dropped",
    "desktop://upload-complete",
    "desktop://upload-failed",
  ]);
  await LumoraTest.report({ type: "notify_ready", subscribed: events.subscribed });

  let drop = null;
  while (!drop) {
    drop = events.received.find((e) => e.event === "desktop://files-dropped")?.payload ?? null;
    if (!drop) await LumoraTest.sleep(100);
  }
  await LumoraTest.report({ type: "dropped", drop });
  const path = (name) => drop.paths.find((p) => p.endsWith("/" + name));

  // The page gains the focus with the window (it does not always lose it when the window is
  // minimised), so only a round in sight waits for it.
  const focusIs = async (wanted) => {
    for (let i = 0; i < 300 && document.hasFocus() !== wanted; i++) await LumoraTest.sleep(100);
    return document.hasFocus() === wanted;
  };
  const ended = (ids) =>
    events.received.filter((e) => e.event !== "desktop://files-dropped" && ids.includes(e.payload?.queueId));

  for (const round of [
    { name: "in-sight", files: ["seen.txt"], focused: true },
    { name: "out-of-sight", files: ["a.txt", "b.txt", "c.txt"], focused: false },
    { name: "failing", files: ["report.pdf"], focused: false },
  ]) {
    await LumoraTest.wait(round.name, 120000);
    const focus = round.focused ? await focusIs(true) : document.hasFocus();
    // Dropped files stay vouched for a while, so each round names its own without the drop id.
    const uploaded = await LumoraTest.probe("upload_dropped_paths", {
      paths: round.files.map(path),
      folder: "/E2E",
      nativeKey: key,
      namespace: "e2e",
    });
    const ids = uploaded.outcome === "ok" ? uploaded.value : [];
    for (let i = 0; i < 600 && ended(ids).length < ids.length; i++) await LumoraTest.sleep(100);
    await LumoraTest.report({ type: "round", round: round.name, focus, uploaded, ended: ended(ids) });
  }

  // The test clicks the notification; the window comes back with the focus.
  await LumoraTest.wait("clicked", 120000);
  await LumoraTest.report({ type: "after_click", focused: await focusIs(true) });
});
