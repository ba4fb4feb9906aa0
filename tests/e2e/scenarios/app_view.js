// The web application as a user sees it: files picked one after another in the native dialog
// (the test answers it) fill the upload list, every state change shows in its row, and a
// refused close shows a banner. The
// page reports where each progress bar is drawn and what it claims, so the test can compare
// that with the pixels on the screen.
LumoraTest.run(async () => {
  if (location.pathname !== "/app" || LumoraTest.page().framed) return;
  const params = await LumoraTest.params();
  const names = JSON.parse(params.names);

  const rows = () =>
    [...document.querySelectorAll(".upload")].map((row) => {
      const bar = row.querySelector(".bar").getBoundingClientRect();
      return {
        queueId: row.dataset.queueId,
        state: row.dataset.state,
        percent: Number(row.dataset.percent),
        name: row.querySelector(".name").textContent,
        stateText: row.querySelector(".state").textContent,
        detail: row.querySelector(".detail").textContent,
        cancelShown: !row.querySelector(".cancel").hidden,
        bar: { x: bar.x, y: bar.y, width: bar.width, height: bar.height },
      };
    });
  const until = async (condition, ms) => {
    for (let waited = 0; !condition() && waited < ms; waited += 100) await LumoraTest.sleep(100);
    return condition();
  };

  const connected = await until(() => document.getElementById("connection").dataset.state === "connected", 20000);
  await LumoraTest.report({ type: "view_ready", connected, ratio: window.devicePixelRatio });

  for (let i = 0; i < names.length; i++) {
    if (!(await LumoraTest.wait(`pick-${i}`, 90000))) return;
    document.getElementById("choose-files").click();
    // Under way means bytes arrived at the service: the row shows a filled part or is done.
    const underWay = () => rows().some((r) => r.name === names[i] && (r.state === "done" || r.percent > 0));
    const shown = await until(underWay, 60000);
    await LumoraTest.report({ type: `picked_${i}`, shown, rows: rows() });
  }

  // Closing while two uploads run is refused, and the page says so in a banner.
  document.querySelector('button[data-command="close_window"]').click();
  const banner = document.getElementById("close-banner");
  const refused = await until(() => !banner.hidden, 15000);
  await LumoraTest.painted();
  await LumoraTest.report({ type: "during", rows: rows(), closeBanner: { refused, text: banner.textContent } });

  const allDone = () => rows().length === names.length && rows().every((r) => r.state === "done");
  const done = await until(allDone, 120000);
  await LumoraTest.painted();
  await LumoraTest.report({ type: "after", done, rows: rows() });
});
