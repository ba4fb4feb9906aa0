// Links handed to the desktop. The service page calls open_external (and open_media_settings)
// with every case of params.cases (a JSON list of {command, args}) and reports each answer;
// then it becomes four click targets that ask for new windows: a target="_blank" https link,
// a window.open call, a target="_blank" http link and a javascript: link.
LumoraTest.run(async () => {
  if (location.pathname !== "/app" || LumoraTest.page().framed) return;
  const params = await LumoraTest.params();
  const results = [];
  for (const { command, args } of JSON.parse(params.cases)) results.push(await LumoraTest.probe(command, args));
  await LumoraTest.report({ type: "links", results });
  if (!(await LumoraTest.wait("new-windows", 90000))) return;

  document.body.replaceChildren();
  const quarter = (element, index) => {
    element.style.cssText =
      `position:fixed;width:50%;height:50%;left:${(index % 2) * 50}%;top:${Math.floor(index / 2) * 50}%;` +
      "display:flex;align-items:center;justify-content:center;font-size:28px;border:1px solid #555";
    document.body.append(element);
  };
  const link = (href, text, index) => {
    const anchor = document.createElement("a");
    anchor.href = href;
    anchor.target = "_blank";
    anchor.textContent = text;
    quarter(anchor, index);
  };
  link("HTTPS://Example.COM/help?topic=1", "Help", 0);
  const button = document.createElement("button");
  button.textContent = "Terms";
  button.addEventListener("click", () => {
    const opened = window.open("https://example.org/terms#top");
    LumoraTest.report({ type: "window_open", returned: opened === null ? "null" : typeof opened });
  });
  quarter(button, 1);
  link("http://example.net/plain", "Plain http", 2);
  link("javascript:void(document.title='ran')", "Script", 3);
  await LumoraTest.painted();
  await LumoraTest.report({ type: "new_windows_ready", inner: [innerWidth, innerHeight] });
  await LumoraTest.wait("done", 90000);
  await LumoraTest.report({ type: "after_clicks", href: location.href, title: document.title });
});
