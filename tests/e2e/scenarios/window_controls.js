// Capture protection and window moves from the service page. First capture protection on
// and off, and a window move with no mouse press to start from; then the whole page acts
// as a title bar: a mouse press on it starts the window system's move.
LumoraTest.run(async () => {
  if (location.pathname !== "/app" || LumoraTest.page().framed) return;
  const protect_on = await LumoraTest.probe("set_capture_protection", { enabled: true });
  const protect_off = await LumoraTest.probe("set_capture_protection", { enabled: false });
  const drag_without_press = await LumoraTest.probe("start_window_drag");
  await LumoraTest.report({ type: "controls", protect_on, protect_off, drag_without_press });

  const bar = document.createElement("div");
  bar.textContent = "Drag me";
  bar.style.cssText =
    "position:fixed;inset:0;display:flex;align-items:center;justify-content:center;font-size:32px;user-select:none";
  bar.addEventListener("mousedown", async (event) => {
    if (event.button !== 0) return;
    await LumoraTest.report({ type: "drag", result: await LumoraTest.probe("start_window_drag") });
  });
  document.body.append(bar);
  await LumoraTest.painted();
  await LumoraTest.report({ type: "drag_ready" });
});
