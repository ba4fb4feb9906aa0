// A compromised service page sends one call far past the bridge's size limit, made of a
// character above U+007F (two bytes in UTF-8), and then an ordinary one. It reports when it
// is ready, waits until the test has read Lumora's peak memory, and reports both answers.
LumoraTest.run(async () => {
  if (location.pathname !== "/app" || LumoraTest.page().framed) return;
  const params = await LumoraTest.params();
  await LumoraTest.report({ type: "ready" });
  await LumoraTest.wait("measured", 120000);
  const oversized = await LumoraTest.probe("cache_stats", { namespace: "\u00e9".repeat(params.characters | 0) });
  const after = await LumoraTest.probe("cache_stats", { namespace: "e2e" });
  await LumoraTest.report({ type: "oversized", oversized, after });
});
