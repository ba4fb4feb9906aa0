// Uploads from the web application: a file picked in the native dialog uploads with
// progress and completion; then, with a slow service, closing the window is refused while
// uploads run, and cancel_uploads_and_exit ends the application.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  const key = "0123456789abcdef0123456789abcdef";
  const params = await LumoraTest.params();
  const events = await LumoraTest.listen([
    "desktop://upload-progress",
    "desktop://upload-complete",
    "desktop://upload-failed",
    "desktop://close-blocked",
  ]);
  await LumoraTest.report({ type: "upload_ready", subscribed: events.subscribed });

  // The test answers the native dialog as a person would.
  const picked = await LumoraTest.probe("select_and_upload", { folder: "/E2E", nativeKey: key, namespace: "e2e" });
  await LumoraTest.report({ type: "picked", result: picked });
  const ended = (id) =>
    events.received.some((e) => e.event !== "desktop://upload-progress" && e.payload && e.payload.queueId === id);
  const id = picked.outcome === "ok" && picked.value.length === 1 ? picked.value[0] : null;
  for (let i = 0; id && !ended(id) && i < 600; i++) await LumoraTest.sleep(100);
  await LumoraTest.report({ type: "first_upload", received: events.received });

  // A second upload of the same file (it is in the file scope since the user picked it)
  // against a service that now answers chunks very slowly.
  await LumoraTest.wait("slow-service", 60000);
  const again = await LumoraTest.probe("upload_dropped_paths", {
    paths: [params.path],
    folder: "/E2E",
    nativeKey: key,
    namespace: "e2e",
  });
  const web = await LumoraTest.probe("set_web_upload_count", { count: 2 });
  const count = await LumoraTest.probe("active_upload_count");
  const closed = await LumoraTest.probe("close_window");
  for (let i = 0; i < 50 && !events.received.some((e) => e.event === "desktop://close-blocked"); i++)
    await LumoraTest.sleep(100);
  await LumoraTest.report({
    type: "close_attempt",
    again,
    web,
    count,
    closed,
    blocked: events.received.filter((e) => e.event === "desktop://close-blocked"),
  });

  await LumoraTest.wait("exit", 60000);
  const exit = await LumoraTest.probe("cancel_uploads_and_exit");
  await LumoraTest.report({ type: "exit_answer", exit });
});
