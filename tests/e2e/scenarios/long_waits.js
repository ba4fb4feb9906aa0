// Page calls that wait while an upload runs. A file picked in the native dialog starts
// uploading; at once the page starts four browser sign-ins (the test's browser never calls
// back, so each waits for its listener's deadline) and opens two more file dialogs that the
// test leaves open. `log` lists, in order, every answer and upload event as it arrives.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  const key = "0123456789abcdef0123456789abcdef";
  const log = [];
  const bridge = await LumoraTest.bridge();
  for (const name of ["desktop://upload-complete", "desktop://upload-failed"])
    await bridge.listen(name, () => log.push(name));
  await LumoraTest.report({ type: "waits_ready" });

  const picked = await LumoraTest.probe("select_and_upload", { folder: "/E2E", nativeKey: key, namespace: "e2e" });
  await LumoraTest.report({ type: "picked", result: picked });
  if (picked.outcome !== "ok") return;

  for (let i = 0; i < 4; i++)
    LumoraTest.probe("start_browser_auth").then((result) => log.push(`sign-in ${i}: ${result.outcome} ${result.code || ""}`));
  for (let i = 0; i < 2; i++)
    LumoraTest.probe("select_and_upload", { folder: "/E2E", nativeKey: key, namespace: "e2e" }).then((result) =>
      log.push(`dialog ${i}: ${result.outcome}`),
    );

  const ended = () => log.some((entry) => entry.startsWith("desktop://upload-"));
  for (let i = 0; !ended() && i < 1200; i++) await LumoraTest.sleep(50);
  await LumoraTest.report({ type: "upload_ended", log: [...log] });

  await LumoraTest.wait("exit", 60000);
  await LumoraTest.report({ type: "exiting", log: [...log] });
  const exit = await LumoraTest.probe("cancel_uploads_and_exit");
  await LumoraTest.report({ type: "exit_answer", exit });
});
