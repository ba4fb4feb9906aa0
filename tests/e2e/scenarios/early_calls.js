// Commands called while start-up still opens the cache (the test holds the keyring back):
// /app reports that it is calling, calls a cache command and an upload command at once, and
// reports their answers and a read-back once they come.
LumoraTest.run(async () => {
  if (location.pathname !== "/app" || LumoraTest.page().framed) return;
  const probe = LumoraTest.probe;
  await LumoraTest.report({ type: "calling" });
  const r = {};
  [r.put_json, r.resume_uploads] = await Promise.all([
    probe("cache_put_json", { namespace: "e2e", key: "early", value: "[1,2,3]", ttlSeconds: 60 }),
    probe("resume_uploads", { nativeKey: "0123456789abcdef0123456789abcdef", namespace: "e2e" }),
  ]);
  r.get_json = await probe("cache_get_json", { namespace: "e2e", key: "early" });
  await LumoraTest.report({ type: "early_calls", results: r });
});
