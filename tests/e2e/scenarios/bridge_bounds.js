// The bridge's bounds through the real web view. /app (the service origin) sends the largest
// call a page really makes (cache_put_json of an 8 MiB value whose every character JSON
// escaping doubles) and one call past the size limit, reports both answers, then sends the
// window to a foreign page, which sends a call nested too deeply to read and one past the
// size limit: neither may be read, so both must get the refusal of the sender.
LumoraTest.run(async () => {
  const params = await LumoraTest.params();
  const role = new URLSearchParams(location.search).get("role");
  const pastLimit = (params.limit_bytes | 0) + 1;

  if (location.pathname === "/app" && !LumoraTest.page().framed) {
    // `"` becomes `\"` in the value and each of those two characters is escaped again in the call.
    const value = JSON.stringify('"'.repeat(4 * 1024 * 1024 - 1));
    const largest = await LumoraTest.probe("cache_put_json", { namespace: "e2e", key: "largest", value, ttlSeconds: 60 });
    const readBack = await LumoraTest.probe("cache_get_json", { namespace: "e2e", key: "largest" });
    const oversized = await LumoraTest.probe("cache_stats", { namespace: "x".repeat(pastLimit) });
    const after = await LumoraTest.probe("cache_stats", { namespace: "e2e" });
    await LumoraTest.report({
      type: "service", value_bytes: value.length, largest, read_back_matches: readBack.value === value,
      oversized, after,
    });
    location.assign(`${params.origins.foreign}/test/page?role=probe`);
    return;
  }

  if (role === "probe") {
    let deep = "x";
    for (let i = 0; i < 200; i++) deep = [deep];
    const too_deep = await LumoraTest.probe("cache_stats", { namespace: deep });
    const oversized = await LumoraTest.probe("cache_stats", { namespace: "x".repeat(pastLimit) });
    await LumoraTest.report({ type: "foreign", too_deep, oversized });
  }
});
