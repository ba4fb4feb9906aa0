// Window commands from the web application, one step per signal so the test can look at
// the window in between.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  await LumoraTest.painted();
  await LumoraTest.report({ type: "maximize_1", result: await LumoraTest.probe("toggle_maximize") });
  if (!(await LumoraTest.wait("toggle-again", 60000))) return;
  await LumoraTest.report({ type: "maximize_2", result: await LumoraTest.probe("toggle_maximize") });
  if (!(await LumoraTest.wait("close", 60000))) return;
  // When it works, the process ends and this answer may never be reported.
  await LumoraTest.report({ type: "close", result: await LumoraTest.probe("close_window") });
});
