"use strict";
// A small console for the fingerprint reader behind the service program.
//
// The session protocol under /ajax: "start" gives a session id; each "execute"
// is answered 92 at once and its answers come, one by one, on the following
// "polling" requests. The page keeps one poll outstanding for the whole life
// of its session and dispatches each answer: the configuration (msgType 4),
// the agent list (msgType 5), the reader's notifications (90 description,
// 91 live frame, 99 result), a revision answer, or an error object.

const $ = (id) => document.getElementById(id);

const page = {
  session: null,     // the session id while a session runs
  polling: false,    // the poll loop runs
  busy: false,       // a reader command waits for its 99
  command: "",       // the command that runs
  frames: 0,         // 91s of the running command
  totalFrames: 0,    // 91s since the page was loaded
  templates: [],     // {value, codingType, command, time}
  selected: -1,
  results: 0,        // results shown since the page was loaded
};

async function ajax(body) {
  const answer = await fetch("/ajax", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    cache: "no-store",
  });
  if (!answer.ok) throw new Error("HTTP " + answer.status);
  return answer.json();
}

function code(reply) {
  return reply && reply.status ? reply.status.code : undefined;
}

function setState(text) {
  $("state").textContent = text;
}

function log(text) {
  const item = document.createElement("li");
  item.textContent = new Date().toLocaleTimeString() + "  " + text;
  const list = $("log");
  list.insertBefore(item, list.firstChild);
  while (list.children.length > 40) list.removeChild(list.lastChild);
}

function refreshButtons() {
  const on = page.session !== null;
  $("start").disabled = on;
  $("stop").disabled = !on;
  $("agent").disabled = on;
  for (const id of ["capture", "enroll", "revision"]) $(id).disabled = !on || page.busy;
  const chosen = page.selected >= 0;
  $("verify").disabled = !on || page.busy || !chosen;
  $("match").disabled = !on || page.busy || !chosen || page.templates.length < 2;
  $("forget").disabled = !chosen || page.busy;
}

// ---- results ---------------------------------------------------------------

function showResult(reply, what) {
  const box = $("result");
  box.textContent = "";
  const ok = reply.conCode === 0 && reply.retCode === 0;
  const verdictNo = reply.conCode === 0 && reply.retCode === 1;
  box.className = "result " + (ok ? "ok" : verdictNo ? "no" : "error");
  const head = document.createElement("div");
  head.className = "codes";
  head.textContent = what + ": conCode " + reply.conCode + ", retCode " + reply.retCode;
  const message = document.createElement("div");
  message.className = "message";
  message.textContent = reply.message || "(no message)";
  box.append(head, message);
  page.results += 1;
  box.dataset.count = String(page.results);
  box.dataset.concode = String(reply.conCode);
  box.dataset.retcode = String(reply.retCode);
}

function endCommand() {
  page.busy = false;
  page.command = "";
  refreshButtons();
}

// ---- templates -------------------------------------------------------------

function keepTemplate(fingerprint, command) {
  if (!fingerprint || typeof fingerprint.value !== "string" || !fingerprint.value) return;
  page.templates.push({
    value: fingerprint.value,
    codingType: typeof fingerprint.codingType === "string" ? fingerprint.codingType : "Z",
    command: command || "CAPTURE",
    time: new Date().toLocaleTimeString(),
  });
  page.selected = page.templates.length - 1;
  drawTemplates();
}

function drawTemplates() {
  const list = $("templates");
  list.textContent = "";
  page.templates.forEach((t, i) => {
    const item = document.createElement("li");
    const label = document.createElement("label");
    const radio = document.createElement("input");
    radio.type = "radio";
    radio.name = "template";
    radio.checked = i === page.selected;
    radio.addEventListener("change", () => {
      page.selected = i;
      refreshButtons();
    });
    label.append(radio, " " + t.command + " at " + t.time + " (" + t.codingType + ", " +
                 t.value.length + " characters)");
    item.append(label);
    list.append(item);
  });
  list.dataset.count = String(page.templates.length);
  refreshButtons();
}

// ---- notifications ---------------------------------------------------------

function onNotification(reply) {
  const n = reply.notification;
  switch (n.reqType) {
  case 90:
    $("device").textContent = "device: " + (n.description || "(no description)");
    if (reply.conCode) log("90: " + (reply.message || ""));
    break;
  case 91: {
    page.frames += 1;
    page.totalFrames += 1;
    const image = $("preview");
    // Every frame of one command rewrites one file: the query makes each a new load.
    if (typeof n.src === "string" && n.src.startsWith("/temp/"))
      image.src = n.src + "?frame=" + page.totalFrames;
    image.hidden = false;
    $("no-preview").hidden = true;
    $("preview-info").textContent = "frame " + page.frames + " of " + page.command + ", " +
      n.width + " x " + n.height + (reply.conCode ? " - " + reply.message : "");
    $("preview-info").dataset.frames = String(page.totalFrames);
    break;
  }
  case 99: {
    const command = page.command || "command";
    showResult(reply, command);
    log("99 " + command + ": retCode " + reply.retCode);
    if (n.fingerprint) keepTemplate(n.fingerprint, page.command);
    endCommand();
    break;
  }
  default:
    log("notification " + n.reqType);
  }
}

function dispatch(reply) {
  if (reply.msgType === 4 && reply.parameters) {
    $("parameters").textContent = JSON.stringify(reply.parameters, null, 2);
    markSimulated(reply.parameters);
    return;
  }
  if (reply.msgType === 5 && reply.parameters) {
    $("agents").textContent = JSON.stringify(reply.parameters, null, 2);
    return;
  }
  if (reply.notification && typeof reply.notification.reqType === "number") {
    onNotification(reply);
    return;
  }
  if (reply.revision) {
    const device = reply.revision.device || {};
    $("device").textContent = "device: " + (device.info || "(no description)");
    showResult(reply, "Revision");
    endCommand();
    return;
  }
  if (reply.retCode === 999) {
    log(reply.message || "the session is stopping");
    return;
  }
  if (typeof reply.conCode === "number") {
    // An error of the service program or a request the agent refused.
    showResult(reply, page.command || "request");
    if (page.busy) endCommand();
    return;
  }
  log("unexpected answer: " + JSON.stringify(reply).slice(0, 200));
}

// The reader is simulated when the agent's configuration section says so
// (the start script writes reader=simulated when it links the simulator).
function markSimulated(sections) {
  const agent = $("agent").value.toLowerCase();
  let simulated = false;
  for (const name of Object.keys(sections)) {
    const keys = sections[name];
    if (name.toLowerCase() === agent && keys && keys.reader === "simulated") simulated = true;
  }
  $("simulated").hidden = !simulated;
}

// ---- the session -----------------------------------------------------------

async function pollLoop(id) {
  page.polling = true;
  while (page.session === id) {
    let reply;
    try {
      reply = await ajax({ action: "polling", "session-id": id });
    } catch (e) {
      setState("connection lost: " + e.message);
      break;
    }
    const c = code(reply);
    if (c === 94) continue; // the poll waited its time: poll again
    if (c === 200) {
      dispatch(reply);
      continue;
    }
    if (c === 99 || c === 90) {
      setState(c === 99 ? "session " + id + " ended" : "session " + id + " is no longer known");
      break;
    }
    log("poll: " + (reply.status ? reply.status.description : JSON.stringify(reply)));
    break;
  }
  page.polling = false;
  if (page.session === id) {
    page.session = null;
    endCommand();
  }
}

async function execute(members) {
  const reply = await ajax(Object.assign({ action: "execute", "session-id": page.session }, members));
  if (code(reply) !== 92) throw new Error(reply.status ? reply.status.description : "no answer");
}

async function startSession() {
  $("start").disabled = true;
  try {
    const started = await ajax({ action: "start" });
    if (code(started) !== 91 || !started["session-id"]) throw new Error("no session");
    page.session = started["session-id"];
    setState("session " + page.session);
    document.body.dataset.session = page.session;
    refreshButtons();
    pollLoop(page.session);
    await execute({ msgType: 4 });
    await execute({ msgType: 5 });
  } catch (e) {
    setState("error: " + e.message);
    page.session = null;
    refreshButtons();
  }
}

async function stopSession() {
  const id = page.session;
  if (!id) return;
  $("stop").disabled = true;
  try {
    await ajax({ action: "stop", "session-id": id });
    setState("session " + id + " stopping");
  } catch (e) {
    setState("error: " + e.message);
  }
}

async function command(name) {
  if (!page.session || page.busy) return;
  const parameters = { reqType: 0, command: name };
  const chosen = page.templates[page.selected];
  if (name === "VERIFY" || name === "MATCH") {
    if (!chosen) return;
    parameters.fingerprint = { codingType: chosen.codingType, value: chosen.value };
  }
  if (name === "MATCH") {
    parameters.fingerprints = page.templates
      .filter((t, i) => i !== page.selected)
      .map((t) => ({ codingType: t.codingType, value: t.value }));
  }
  page.busy = true;
  page.command = name;
  page.frames = 0;
  refreshButtons();
  $("result").className = "result";
  $("result").textContent = name + " running...";
  try {
    await execute({ msgType: 0, agent: $("agent").value, parameters });
  } catch (e) {
    $("result").textContent = name + ": " + e.message;
    endCommand();
  }
}

async function revision() {
  if (!page.session || page.busy) return;
  page.busy = true;
  page.command = "Revision";
  refreshButtons();
  try {
    await execute({ msgType: 3, agent: $("agent").value });
  } catch (e) {
    $("result").textContent = "Revision: " + e.message;
    endCommand();
  }
}

$("start").addEventListener("click", startSession);
$("stop").addEventListener("click", stopSession);
$("capture").addEventListener("click", () => command("CAPTURE"));
$("enroll").addEventListener("click", () => command("ENROLL"));
$("verify").addEventListener("click", () => command("VERIFY"));
$("match").addEventListener("click", () => command("MATCH"));
$("revision").addEventListener("click", revision);
$("forget").addEventListener("click", () => {
  if (page.selected < 0) return;
  page.templates.splice(page.selected, 1);
  page.selected = page.templates.length - 1;
  drawTemplates();
});
window.addEventListener("pagehide", () => {
  if (page.session) navigator.sendBeacon("/ajax", JSON.stringify({ action: "stop", "session-id": page.session }));
});

refreshButtons();
startSession();
