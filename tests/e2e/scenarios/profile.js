// What the web view keeps between runs, as a browser keeps it: /app stores a cookie with a
// lifetime, a session cookie, a localStorage value and an IndexedDB record, reports them and
// closes the window; once the test has signalled "read-back", /app only reads what is there
// and reports it (and closes the window too).
const kDatabase = "profile-e2e";

function openRecords() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open(kDatabase, 1);
    open.onupgradeneeded = () => open.result.createObjectStore("records");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => resolve(open.result);
  });
}

async function putRecord(value) {
  const db = await openRecords();
  await new Promise((resolve, reject) => {
    const transaction = db.transaction("records", "readwrite");
    transaction.objectStore("records").put(value, "record");
    transaction.oncomplete = resolve;
    transaction.onerror = () => reject(transaction.error);
  });
  db.close();
}

async function getRecord() {
  const db = await openRecords();
  const value = await new Promise((resolve, reject) => {
    const read = db.transaction("records").objectStore("records").get("record");
    read.onsuccess = () => resolve(read.result ?? null);
    read.onerror = () => reject(read.error);
  });
  db.close();
  return value;
}

LumoraTest.run(async () => {
  if (location.pathname !== "/app" || LumoraTest.page().framed) return;
  const readBack = await LumoraTest.wait("read-back", 1);
  if (!readBack) {
    document.cookie = "kept=signed-in; max-age=86400; secure; samesite=lax";
    document.cookie = "session-only=until-exit; secure; samesite=lax";
    localStorage.setItem("profile-e2e", "stored by the page");
    await putRecord("stored by the page");
  }
  await LumoraTest.report({
    type: readBack ? "read" : "stored",
    cookie: document.cookie,
    local: localStorage.getItem("profile-e2e"),
    record: await getRecord(),
  });
  await LumoraTest.probe("close_window");
});
