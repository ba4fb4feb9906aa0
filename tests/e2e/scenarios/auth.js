// Browser sign-in from the web application. The test lists the attempts in the parameter
// "auth_cases" (a JSON array of {name, switches, calls}); each attempt sets the service's
// sign-in switches, calls start_browser_auth (twice at once when calls is 2) and reports
// what came back together with the desktop://auth-status events it saw. A successful
// attempt sends the web view to the adopted session, where this script reports whether
// the service knows the session cookie.
LumoraTest.run(async () => {
  if (location.pathname !== "/app") return;
  if (new URLSearchParams(location.search).get("signed_in") === "1") {
    const session = await (await fetch("/test/auth/session")).json();
    const seen = await (await fetch("/test/auth")).json();
    await LumoraTest.report({
      type: "auth_adopted",
      session,
      events_before: JSON.parse(sessionStorage.getItem("auth_events") || "[]"),
      exchanges: seen.exchanges.map((e) => ({ verified: e.verified, user_agent: e.user_agent, cookie: e.cookie })),
    });
    return;
  }
  const params = await LumoraTest.params();
  const cases = JSON.parse(params.auth_cases || "[]");
  const { subscribed, received } = await LumoraTest.listen(["desktop://auth-status"]);
  // A successful attempt replaces this page: keep what arrived where the next page of this
  // tab can read it.
  const bridge = await LumoraTest.bridge();
  await bridge.listen("desktop://auth-status", (event) => {
    const payload = event && typeof event === "object" && "payload" in event ? event.payload : event;
    const kept = JSON.parse(sessionStorage.getItem("auth_events") || "[]");
    sessionStorage.setItem("auth_events", JSON.stringify([...kept, payload]));
  });
  for (const attempt of cases) {
    await fetch("/test/auth", { method: "DELETE" });
    await fetch("/test/auth", { method: "POST", body: JSON.stringify(attempt.switches || {}) });
    received.length = 0;
    sessionStorage.removeItem("auth_events");
    const calls = Array.from({ length: attempt.calls || 1 }, () => LumoraTest.probe("start_browser_auth"));
    const results = await Promise.all(calls);
    // Events go out before each reply; give their delivery a moment to land.
    for (let i = 0; i < 20 && received.length < 2 * calls.length; i++) await LumoraTest.sleep(50);
    const seen = await (await fetch("/test/auth")).json();
    await LumoraTest.report({
      type: "auth_case",
      name: attempt.name,
      subscribed,
      results,
      events: received.map((event) => event.payload),
      pages: seen.pages,
      exchanges: seen.exchanges.map((e) => ({ verified: e.verified, user_agent: e.user_agent, cookie: e.cookie })),
    });
  }
  await LumoraTest.report({ type: "auth_done" });
});
