// The service page, once it finally loads after the service was unreachable: it says so,
// with how many entries the window's history holds.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed || location.pathname !== "/app") return;
  await LumoraTest.painted();
  await LumoraTest.report({ type: "app_shown", history: history.length });
});
