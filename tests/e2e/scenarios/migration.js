// The installation-ready report of the web application: /app calls mark_installation_ready
// once when it has loaded, reports the answer, and calls it again when the test says so.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  await LumoraTest.report({ type: "first", result: await LumoraTest.probe("mark_installation_ready") });
  if (!(await LumoraTest.wait("call-again", 60000))) return;
  await LumoraTest.report({ type: "second", result: await LumoraTest.probe("mark_installation_ready") });
});
