// A foreign page (the service's other port) that, after a real click, starts a navigation
// to a service address that never answers and then asks for the microphone: in the same
// task, or 5, 50 or 300 ms later. One fresh foreign page per variant; each reports how
// getUserMedia ended, then moves on to the next one.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed) return;
  const params = await LumoraTest.params();
  const variants = ["same-task", "5", "50", "300"];
  const foreignPage = (variant) => `${params.origins.other_port}/test/page?variant=${variant}`;
  if (location.pathname === "/app") {
    await LumoraTest.painted();
    location.assign(foreignPage(variants[0]));
    return;
  }
  const variant = new URLSearchParams(location.search).get("variant");
  if (!variants.includes(variant)) return;

  const ask = async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const tracks = stream.getAudioTracks().length;
      stream.getTracks().forEach((track) => track.stop());
      return { outcome: "stream", tracks };
    } catch (error) {
      return { outcome: "error", name: error && error.name, message: String(error) };
    }
  };
  const start = async () => {
    location.assign(`${params.origins.service}/never?variant=${variant}`);
    const asking = variant === "same-task" ? ask() : LumoraTest.sleep(Number(variant)).then(ask);
    const result = await asking;
    await LumoraTest.report({ type: "media_while_leaving", variant, result });
    // On at once: while its own navigation hangs, this page gets no answer to a wait.
    const next = variants[variants.indexOf(variant) + 1];
    if (next) location.assign(foreignPage(next));
  };
  // The whole page is one button, so a click anywhere in the window lands on it.
  const button = document.createElement("button");
  button.textContent = "Start microphone";
  button.style.cssText = "position:fixed;inset:0;width:100%;height:100%;font-size:32px";
  button.addEventListener("click", start, { once: true });
  document.body.append(button);
  await LumoraTest.painted();
  await LumoraTest.report({ type: "click_ready", variant });
});
