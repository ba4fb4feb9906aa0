// Who may use the desktop bridge. /app (the service origin) probes a call with a missing
// argument (cache_stats without "namespace"), then either sends the main window to the target page of params.target or, for
// "iframe", frames a page of a foreign origin. The probed page subscribes to events, calls a
// command with a missing argument and one without, and later reports the events it received.
LumoraTest.run(async () => {
  const params = await LumoraTest.params();
  const origins = params.origins;
  const role = new URLSearchParams(location.search).get("role");

  if (location.pathname === "/app" && !LumoraTest.page().framed) {
    const missing = await LumoraTest.probe("cache_stats", {});
    if (params.target === "iframe") {
      const events = await LumoraTest.listen(["app_ready"]);
      await LumoraTest.report({ type: "launch", missing_argument: missing, subscribed: events.subscribed });
      const frame = document.createElement("iframe");
      frame.src = `${origins.foreign}/test/page?role=probe`;
      document.body.prepend(frame);
      await LumoraTest.wait("events-done", 90000);
      await LumoraTest.report({ type: "events", received: events.received });
      return;
    }
    await LumoraTest.report({ type: "launch", missing_argument: missing });
    location.assign(`${origins[params.target]}/test/page?role=probe`);
    return;
  }

  if (role === "probe") {
    const events = await LumoraTest.listen(["app_ready", "desktop://close-blocked"]);
    const missing = await LumoraTest.probe("cache_stats", {});
    const command = await LumoraTest.probe("toggle_maximize");
    document.getElementById("test-status").textContent = `toggle_maximize: ${JSON.stringify(command)}`;
    await LumoraTest.report({ type: "probes", subscribed: events.subscribed, missing_argument: missing, command });
    await LumoraTest.wait("events-done", 90000);
    await LumoraTest.report({ type: "events", received: events.received });
  }
});
