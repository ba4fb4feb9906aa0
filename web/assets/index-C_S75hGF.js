// Boot page: wait for the native side to say it is ready (or one second), then replace
// this page with the web application. The service origin is filled in when the assets
// are packed into the binary.
const SERVICE_ORIGIN = "__LUMORA_SERVICE_ORIGIN__";
const TARGET = SERVICE_ORIGIN + "/app?native=1&desktop_version=1.0.248";
const FALLBACK_MILLISECONDS = 1000;

const status = document.getElementById("boot-status");
const retry = document.getElementById("retry-button");
if (!status || !retry) {
  throw new Error("Boot shell is incomplete");
}

let navigating = false;

// The web view stops painting this page once a navigation to another site begins, so the
// new status is given a frame to show before the page is replaced (at most 100 ms, since
// a hidden window produces no frames).
function afterNextPaint(run) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  requestAnimationFrame(() => requestAnimationFrame(once));
  setTimeout(once, 100);
}

function open() {
  if (navigating) return;
  navigating = true;
  retry.hidden = true;
  status.textContent = "Opening your workspace";
  afterNextPaint(() => window.location.replace(TARGET));
}

retry.addEventListener("click", () => {
  navigating = false;
  open();
});

function subscribe() {
  try {
    return Promise.resolve(window.__LUMORA__.listen("app_ready", () => open()));
  } catch (error) {
    return Promise.reject(error);
  }
}

subscribe().then(
  () => {
    setTimeout(open, FALLBACK_MILLISECONDS);
  },
  () => {
    status.textContent = "Lumora could not start";
    retry.hidden = false;
  },
);
