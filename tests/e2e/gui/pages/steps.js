// What the test pages share: the application's bridge, the ledger the test gave as "root", the
// page's log, and a step that records a call's outcome (and logs it) instead of throwing.
const T = window.__TARNWICK__;
const params = new URLSearchParams(location.search);
const root = params.get("root");
const log = (line) => { document.getElementById("log").textContent += line + "\n"; };
const settle = (name, args) => T.invoke(name, args).then(
  (v) => { log(name + " ok"); return { ok: true, v }; },
  (e) => { log(name + " " + JSON.stringify(e)); return { ok: false, e }; });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
