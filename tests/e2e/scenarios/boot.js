// Boot page to web application: /app says when it has loaded (already listening for
// app_ready), then, once the test has let time pass, which events reached it.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  const events = await LumoraTest.listen(["app_ready"]);
  await LumoraTest.report({ type: "app_loaded", subscribed: events.subscribed });
  const settled = await LumoraTest.wait("settled", 60000);
  await LumoraTest.report({ type: "app_events", settled, received: events.received });
});
