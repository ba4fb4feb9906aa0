// Files a page offers for download. The service's test page offers, each when the test says
// so: an attachment the service names, the same one again, a blob it makes itself, and an
// attachment whose connection breaks off. Then the window goes to a foreign page, which
// offers the same attachment from its own origin.
LumoraTest.run(async () => {
  if (LumoraTest.page().framed) return;
  const params = await LumoraTest.params();
  const role = new URLSearchParams(location.search).get("role");
  if (location.pathname === "/app") {
    location.assign("/test/page?role=downloads");
    return;
  }
  const offer = (href, name) => {
    const link = document.createElement("a");
    link.href = href;
    if (name !== undefined) link.download = name;
    link.textContent = name ?? href;
    document.body.append(link);
    link.click();
  };

  if (role === "downloads") {
    await LumoraTest.report({ type: "downloads_ready" });
    for (const step of ["first", "second", "blob", "broken"]) {
      await LumoraTest.wait(step, 120000);
      // As a file-sharing page offers a file: the name is the service's (an empty download attribute).
      if (step === "first" || step === "second") offer("/test/download/report.pdf", "");
      if (step === "blob") {
        const bytes = new Uint8Array(100000);
        for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 0xff;
        offer(URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" })), "notes.bin");
      }
      if (step === "broken") offer("/test/download/broken.bin", "");
      await LumoraTest.report({ type: "offered", step });
    }
    await LumoraTest.wait("foreign", 120000);
    location.assign(`${params.origins.foreign}/test/page?role=foreign-download`);
    return;
  }

  if (role === "foreign-download") {
    await LumoraTest.painted();
    offer(`${location.origin}/test/download/report.pdf`, "");
    await LumoraTest.report({ type: "offered", step: "foreign" });
  }
});
