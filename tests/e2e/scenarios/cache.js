// The desktop cache as the web application uses it. /app writes, reads, clears and counts
// entries and reports every answer; it then sends the window to a page of a foreign host
// (refused by the host's page permissions) and to a page of the service host on another
// port (refused by the origin guard), which both try the same commands, and finally back to
// /app?role=verify, which reads what is left.
LumoraTest.run(async () => {
  const params = await LumoraTest.params();
  const role = new URLSearchParams(location.search).get("role");
  const probe = LumoraTest.probe;

  if (location.pathname === "/app" && role === null && !LumoraTest.page().framed) {
    const profile = JSON.stringify({ name: "Zoë", tags: ["a", "b"], nested: { n: 1.5 } });
    const bytes = new Uint8Array([0, 255, 128, 127, 10, 13, 0, 1]);
    const data = btoa(String.fromCharCode(...bytes));
    const hundred = JSON.stringify("x".repeat(98));  // 100 bytes of JSON text
    const r = {};
    r.put_json = await probe("cache_put_json", { namespace: "e2e", key: "profile", value: profile, ttlSeconds: 3600 });
    r.get_json = await probe("cache_get_json", { namespace: "e2e", key: "profile" });
    r.put_binary = await probe("cache_put_binary", { namespace: "e2e", key: "thumb", data, mime: "image/png", ttlSeconds: 60 });
    r.get_binary = await probe("cache_get_binary", { namespace: "e2e", key: "thumb" });
    r.stats = await probe("cache_stats", { namespace: "e2e" });
    r.forbidden_put = await probe("cache_put_json", { namespace: "e2e", key: "user/Payment-info", value: "{}", ttlSeconds: 60 });
    r.forbidden_get = await probe("cache_get_json", { namespace: "e2e", key: "x-SESSION-TOKEN" });
    r.too_large = await probe("cache_put_binary", {
      namespace: "e2e", key: "big", data: btoa("a".repeat(2097153)), mime: "text/plain", ttlSeconds: 60,
    });
    // A page that could write the upload queue could make the client upload any local file.
    const forged = JSON.stringify([{
      id: "queue_000000000000000000000001", source_path: "/etc/passwd", filename: "passwd", size: 1,
      modified_millis: 0, folder: "/", upload_id: "nat_000000000000000000000001", chunk_size: 67108864,
      completed: [], state: "queued",
    }]);
    r.queue_put_json = await probe("cache_put_json", { namespace: "e2e-queue", key: "upload-queue", value: forged, ttlSeconds: 60 });
    r.queue_put_binary = await probe("cache_put_binary", {
      namespace: "e2e-queue", key: "upload-queue", data: btoa(forged), mime: "application/json", ttlSeconds: 60,
    });
    r.queue_resume = await probe("resume_uploads", { nativeKey: "0123456789abcdef0123456789abcdef", namespace: "e2e-queue" });
    r.bad_ttl = await probe("cache_put_json", { namespace: "e2e", key: "k", value: "1", ttlSeconds: 0 });
    r.hundred_put = await probe("cache_put_json", { namespace: "e2e-size", key: "v", value: hundred, ttlSeconds: 60 });
    r.hundred_stats = await probe("cache_stats", { namespace: "e2e-size" });
    r.clear_key = await probe("cache_clear", { namespace: "e2e-size", key: "v" });
    r.clear_key_again = await probe("cache_clear", { namespace: "e2e-size", key: "v" });
    r.scratch_puts = [];
    for (const key of ["a", "b", "c"])
      r.scratch_puts.push(await probe("cache_put_json", { namespace: "e2e-scratch", key, value: "[]", ttlSeconds: 60 }));
    r.clear_namespace = await probe("cache_clear", { namespace: "e2e-scratch" });
    r.stats_after_clear = await probe("cache_stats", { namespace: "e2e-scratch" });
    r.get_after_clear = await probe("cache_get_json", { namespace: "e2e-scratch", key: "a" });
    await LumoraTest.report({ type: "cache", expected: { profile, data }, results: r });
    location.assign(`${params.origins.foreign}/test/page?role=foreign`);
    return;
  }

  if (role === "foreign" || role === "other_port") {
    const r = {};
    r.get_json = await probe("cache_get_json", { namespace: "e2e", key: "profile" });
    r.put_json = await probe("cache_put_json", { namespace: "e2e", key: "profile", value: "\"overwritten\"", ttlSeconds: 60 });
    r.clear = await probe("cache_clear", { namespace: "e2e" });
    r.stats = await probe("cache_stats", { namespace: "e2e" });
    await LumoraTest.report({ type: role, results: r });
    location.assign(role === "foreign" ? `${params.origins.other_port}/test/page?role=other_port`
                                       : `${params.origins.service}/app?role=verify`);
    return;
  }

  if (location.pathname === "/app" && role === "verify") {
    const r = {};
    r.get_json = await probe("cache_get_json", { namespace: "e2e", key: "profile" });
    r.stats = await probe("cache_stats", { namespace: "e2e" });
    await LumoraTest.report({ type: "verify", results: r });
  }
});
