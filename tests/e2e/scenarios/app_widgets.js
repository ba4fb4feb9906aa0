// /app as a person uses it: the test clicks its widgets in the real window. This script
// only tells the test where they are and what they show: on every load of /app a
// "widgets" report, a "where" report with the boxes of the controls whenever the test asks,
// and a "widget_text" report each time a text a person reads (sign-in badge, capture
// note, update banner) changes.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed || location.pathname !== "/app") return;
  const signedIn = new URLSearchParams(location.search).get("signed_in") === "1";
  // The browser's sign-in page signs in at once instead of asking the person at it.
  if (!signedIn) await fetch("/test/auth", { method: "POST", body: JSON.stringify({ sign_in: "signed_in" }) });

  const box = (element) => {
    if (!element) return null;
    const r = element.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  };
  const watched = ["auth-state", "capture-note", "update-text", "update-install"];
  const describe = (id) => {
    const element = document.getElementById(id);
    return { id, text: element.textContent, hidden: element.hidden || element.closest("[hidden]") !== null };
  };
  for (const id of watched) {
    const element = document.getElementById(id);
    let last = JSON.stringify(describe(id));
    new MutationObserver(() => {
      const now = describe(id);
      if (JSON.stringify(now) === last) return;
      last = JSON.stringify(now);
      LumoraTest.report({ type: "widget_text", ...now });
    }).observe(element, { childList: true, characterData: true, subtree: true, attributes: true });
  }
  const boxes = () => ({
    capture: box(document.querySelector("label.switch")),
    help: box(document.querySelector('a[data-external][href*="help"]')),
    sign_in: box(document.getElementById("sign-in")),
    check_update: box(document.getElementById("check-update")),
    install: box(document.getElementById("update-install")),
  });
  // Everything the test clicks must be on screen, as a person would scroll to it.
  document.getElementById("capture-protection").scrollIntoView({ block: "center" });
  await LumoraTest.painted();
  await LumoraTest.report({ type: "widgets", signed_in: signedIn, boxes: boxes(), texts: watched.map(describe) });
  // Banners come and go and move everything below them: the test asks where the controls
  // are right before each click.
  const page = signedIn ? "adopted" : "first";
  for (let n = 1; await LumoraTest.wait(`where-${page}-${n}`, 600000); n++) {
    await LumoraTest.painted();
    await LumoraTest.report({ type: "where", which: page, n, boxes: boxes() });
  }
});
