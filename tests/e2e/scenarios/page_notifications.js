// Notifications from pages. The service's test page may notify without asking: it shows
// one (its title and body carry markup and a very long line) and reports its click, then
// shows another and withdraws it. Then
// the window goes to a foreign page, which asks for the permission and reports the answer.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed) return;
  const params = await LumoraTest.params();
  const role = new URLSearchParams(location.search).get("role");
  if (location.pathname === "/app") {
    location.assign("/test/page?role=service-notifies");
    return;
  }

  if (role === "service-notifies") {
    const permission = typeof Notification === "undefined" ? "absent" : Notification.permission;
    await LumoraTest.report({ type: "service_permission", permission });
    await LumoraTest.wait("show", 120000);
    const shown = new Notification("Shared <b>with you</b>", {
      body: "Ann & Bob <i>sent</i> 3 files\n" + "x".repeat(2000),
    });
    shown.onclick = () => LumoraTest.report({ type: "clicked", focused: document.hasFocus() });
    shown.onshow = () => LumoraTest.report({ type: "shown" });
    // A notification the page withdraws once it is on the desktop.
    await LumoraTest.wait("withdraw", 120000);
    const later = new Notification("Meeting starts", { body: "in five minutes" });
    await LumoraTest.report({ type: "withdrawing" });
    await LumoraTest.wait("close", 120000);
    later.close();
    await LumoraTest.wait("foreign", 120000);
    location.assign(`${params.origins.foreign}/test/page?role=foreign-asks`);
    return;
  }

  if (role === "foreign-asks") {
    let answer = "absent";
    if (typeof Notification !== "undefined") answer = await Notification.requestPermission();
    await LumoraTest.report({ type: "foreign_permission", answer, permission: Notification.permission });
  }
});
