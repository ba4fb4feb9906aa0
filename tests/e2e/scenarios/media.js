// Camera requests from pages in the main window, one fresh page per phase, each reporting
// how getUserMedia ended. WebKit remembers a grant for an origin for the rest of the run,
// so the phases go from the service page asking unprompted (denied) to the service page
// asking from a click, then to a foreign page asking from clicks (denied, then allowed).
// The test answers prompts and clicks as a person would, and signals "after-<phase>".
LumoraTest.run(async () => {
  if (LumoraTest.page().framed) return;
  const params = await LumoraTest.params();
  const query = new URLSearchParams(location.search);
  const phase = query.get("phase") ?? (location.pathname === "/app" ? "no-click" : null);
  if (!phase) return;

  const ask = async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ video: true });
      const tracks = stream.getVideoTracks().length;
      stream.getTracks().forEach((track) => track.stop());
      return { outcome: "stream", tracks };
    } catch (error) {
      return { outcome: "error", name: error && error.name, message: String(error) };
    }
  };
  const service = params.origins.service;
  const foreign = params.origins.foreign;
  const following = {
    "no-click": `${service}/test/page?phase=click`,
    click: `${foreign}/test/page?phase=foreign-click-deny`,
    "foreign-click-deny": `${foreign}/test/page?phase=foreign-click-allow`,
  };
  const finish = async (result) => {
    await LumoraTest.report({ type: "media", phase, result });
    if (!following[phase]) return;
    if (await LumoraTest.wait(`after-${phase}`, 90000)) location.assign(following[phase]);
  };

  if (phase === "no-click") {
    await LumoraTest.painted();
    await finish(await ask());
    return;
  }
  // The whole page is one button, so a click anywhere in the window lands on it.
  const button = document.createElement("button");
  button.textContent = "Start camera";
  button.style.cssText = "position:fixed;inset:0;width:100%;height:100%;font-size:32px";
  button.addEventListener("click", async () => finish(await ask()), { once: true });
  document.body.append(button);
  await LumoraTest.painted();
  await LumoraTest.report({ type: "click_ready", phase });
});
