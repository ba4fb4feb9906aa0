// The page shown when a service page could not be loaded. The host fills the query:
// "reason" (a word below), "target" (the address that failed) and "retry" (seconds until
// the host tries again by itself). It calls no desktop command; "Try again" only loads the
// target again, in place of this page so that it never stays in the history.
const SERVICE_ORIGIN = "__LUMORA_SERVICE_ORIGIN__";
const START = SERVICE_ORIGIN + "/app?native=1&desktop_version=1.0.248";

const REASONS = {
  refused: "The service is not answering. It may be down or restarting.",
  name: "The service's address could not be found. Check that this computer is connected to the internet.",
  offline: "This computer's network cannot reach the service. Check your internet connection.",
  timeout: "The service took too long to answer.",
  interrupted: "The connection to the service was interrupted.",
  insecure:
    "The connection to the service is not secure: the service's identity could not be verified. " +
    "Lumora does not open the service over a connection it cannot trust.",
};

const reason = document.getElementById("unreachable-reason");
const status = document.getElementById("boot-status");
const retry = document.getElementById("retry-button");
if (!reason || !status || !retry) {
  throw new Error("Unreachable page is incomplete");
}

const query = new URLSearchParams(location.search);
reason.textContent = REASONS[query.get("reason")] ?? REASONS.interrupted;

// Only an address of the service is loaded again; anything else in the query (this page
// opened by hand, or by another page) falls back to the service's start page.
function targetAddress() {
  try {
    const target = new URL(query.get("target") ?? "");
    if (target.origin === SERVICE_ORIGIN) return target.href;
  } catch (_) {
    // not an absolute address
  }
  return START;
}

let trying = false;
function tryAgain() {
  if (trying) return;
  trying = true;
  retry.disabled = true;
  status.textContent = "Trying again…";
  window.location.replace(targetAddress());
}
retry.addEventListener("click", tryAgain);

// A countdown to the host's own next attempt; the host makes the attempt.
let seconds = Number.parseInt(query.get("retry") ?? "", 10);
function tick() {
  if (trying) return;
  if (seconds > 0) {
    status.textContent = seconds === 1 ? "Trying again in 1 second." : `Trying again in ${seconds} seconds.`;
    seconds -= 1;
    setTimeout(tick, 1000);
  } else {
    status.textContent = "Trying again…";
  }
}
if (seconds > 0) tick();
