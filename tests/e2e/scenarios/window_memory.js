// The service page, once painted at the window's size, says so: once per start of Lumora.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed || location.pathname !== "/app") return;
  await LumoraTest.painted();
  await LumoraTest.report({ type: "app_shown", width: innerWidth, height: innerHeight });
});
