"use strict";
// The reader console: one session of the service program, one reader agent.
//
// The session protocol under /ajax: "start" gives a session id; each "execute"
// is answered 92 at once and its answers come, one by one, on the following
// "polling" requests (94 when a poll has waited its time without one). The page
// keeps one poll outstanding for the whole life of its session and dispatches
// each answer: the configuration (msgType 4), the agent list (msgType 5), the
// reader's notifications (90 device, 91 live frame, 99 result), a revision
// answer, or an error object. When the service goes away, the page starts a new
// session by itself, waiting a little longer after each failed attempt.

const $ = (id) => document.getElementById(id);

// The reader gives a finger this long (the agent's device timeout).
const READER_SECONDS = 10;
// Waits between attempts to reach the service again: doubled from the first
// up to the last, which then repeats.
const RETRY_FIRST_MS = 1000;
const RETRY_LAST_MS = 30000;

// The agent's own texts for the steps up to an open device: a command that
// fails with one of them has no device open.
const OPEN_FAILURES = [
  "Failed to initialize the device",
  "Failed to obtain device parameters",
  "Failed to set device parameters",
  "Error when opening the device",
  "Error, unable to get information about the device",
  "Error getting the version of driver",
];
// Reader library codes: no finger in time, and no reader to open or a reader gone.
const CAPTURE_TIMEOUT = 0x0203;
const NO_READER = [0x0101, 0x010b];

const COMMAND_NAMES = { CAPTURE: "Capture", ENROLL: "Enroll", VERIFY: "Verify", MATCH: "Match" };

const page = {
  session: null,     // the session id while a session runs
  connection: "connecting", // connecting, connected, reconnecting, stopped
  stopping: false,   // the person asked to stop the session
  bound: false,      // the session has relayed a request, so its agent is fixed
  attempts: 0,       // failed attempts to reach the service since the last session
  retryTimer: 0,
  countdownTimer: 0,
  retryAt: 0,
  busy: false,       // a command waits for its answer
  command: "",       // the command that runs (CAPTURE ... or REVISION)
  commandTemplate: "", // the template it compares, in words
  opened: false,     // the running command has opened the device (90)
  frames: 0,         // 91s of the running command
  totalFrames: 0,    // 91s since the page was loaded
  templates: [],     // {value, codingType, command, number}
  numbered: 0,       // templates kept since the page was loaded
  selected: -1,
  results: 0,        // results shown since the page was loaded
  sections: null,    // the configuration of the last msgType 4
  reader: "",        // what the last command learned: "present", "absent" or "" (nothing yet)
  othersBusy: new Map(), // other tabs of this page whose command runs: id -> since (ms)
};

// Tabs of this page tell each other when a command of theirs runs: the agent
// runs one command at a time, so a command waits while another tab's runs.
const TAB_ID = Math.random().toString(36).slice(2);
const OTHER_TAB_STALE_MS = 120000; // a tab that closed without a word
const tabs = typeof BroadcastChannel === "function" ? new BroadcastChannel("vo-reader-console")
                                                     : null;

async function ajax(body) {
  const answer = await fetch("/ajax", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    cache: "no-store",
  });
  if (!answer.ok) {
    // A refusal of the service (a full queue of answers, too many sessions)
    // says why in its body.
    let reply = null;
    try {
      reply = await answer.json();
    } catch (e) {
      reply = null;
    }
    if (reply && reply.status && typeof reply.message === "string") return reply;
    throw new Error("HTTP " + answer.status);
  }
  return answer.json();
}

function code(reply) {
  return reply && reply.status ? reply.status.code : undefined;
}

function log(text) {
  const item = document.createElement("li");
  item.textContent = new Date().toLocaleTimeString() + "  " + text;
  const list = $("log");
  list.insertBefore(item, list.firstChild);
  while (list.children.length > 60) list.removeChild(list.lastChild);
}

// The text of an event-log line without its time stamp, program and source.
function messageText(line) {
  if (typeof line !== "string") return "";
  // A report may carry another one (the service's line around the agent
  // manager's): the words are those of the innermost.
  for (let depth = 0; depth < 8; depth += 1) {
    const inner = oneMessageText(line);
    if (inner === line) break;
    line = inner;
  }
  return line;
}

function oneMessageText(line) {
  const at = line.indexOf("message: ");
  if (at >= 0) return line.slice(at + 9);
  const stamped = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, \w{3}, [^,]+, (.*)$/s.exec(line);
  const rest = stamped ? stamped[1] : line;
  const source = rest.indexOf("], ");
  if (source >= 0 && rest.startsWith("[")) return rest.slice(source + 3);
  return rest;
}

// ---- what the page shows ---------------------------------------------------

// The line that says what the reader or the page wants now.
function prompt(state, title, text, action) {
  $("prompt").dataset.state = state;
  $("prompt-title").textContent = title;
  $("prompt-text").textContent = text || "";
  const button = $("prompt-action");
  button.hidden = !action;
  button.textContent = action || "";
}

function promptReady() {
  if (page.sections === null) {
    prompt("connecting", "Connecting to the service...", "Reading the configuration.");
  } else if (!agentName()) {
    prompt("blocked", "No reader agent",
           "The configuration names no agent. Add the reader's agent section to it.");
  } else if (page.templates.length === 0) {
    prompt("ready", "Ready", "Press Capture or Enroll, then place a finger on the reader.");
  } else {
    prompt("ready", "Ready", "Choose a command.");
  }
}

function setConnection(state, text) {
  page.connection = state;
  $("connection").dataset.state = state;
  $("connection").textContent = text;
}

function setDevice(description) {
  const line = $("device");
  line.dataset.device = description || "";
  line.textContent = description ? "Reader: " + description : "Reader: not connected";
}

function templateName(index) {
  const t = page.templates[index];
  return t ? "template " + t.number : "the selected template";
}

function refreshButtons() {
  const on = page.session !== null && page.connection === "connected";
  const can = on && !page.busy && agentName() !== "";
  for (const id of ["capture", "enroll", "revision"]) $(id).disabled = !can;
  const chosen = page.selected >= 0 && page.selected < page.templates.length;
  $("verify").disabled = !can || !chosen;
  $("match").disabled = !can || !chosen || page.templates.length < 2;
  $("forget").disabled = !chosen || page.busy;
  $("agent").disabled = !on || page.busy || $("agent").options.length === 0;
  $("start").disabled = page.session !== null || page.connection === "connecting";
  $("stop").disabled = page.session === null;
  $("session-id").textContent = page.session || "none";
  document.body.dataset.session = page.session || "";
  let hint;
  if (page.templates.length === 0) hint = "Verify and Match need a kept template: capture or enroll a finger first.";
  else if (page.templates.length === 1) hint = "Verify checks a finger against the selected template. Match needs two kept templates.";
  else hint = "Verify checks a finger against the selected template; Match compares it with the other kept templates.";
  $("hint").textContent = hint;
}

// A result: kind (ok, no, error, info), a word or two, a sentence, and the
// codes and message behind a disclosure.
function showResult(kind, title, text, reply) {
  const box = $("result");
  box.dataset.kind = kind;
  $("result-title").textContent = title;
  $("result-text").textContent = text;
  const details = $("result-details");
  const codes = reply && typeof reply.conCode === "number";
  details.hidden = !codes;
  details.open = false;
  $("result-concode").textContent = codes ? String(reply.conCode) : "";
  $("result-retcode").textContent = codes ? String(reply.retCode) : "";
  $("result-message").textContent = codes ? reply.message || "(none)" : "";
  page.results += 1;
  box.dataset.count = String(page.results);
  box.dataset.concode = codes ? String(reply.conCode) : "";
  box.dataset.retcode = codes ? String(reply.retCode) : "";
  // On a narrow screen the result may be below the fold: bring it in.
  const r = box.getBoundingClientRect();
  if (r.top < 0 || r.bottom > window.innerHeight)
    box.scrollIntoView({ block: r.height > window.innerHeight ? "start" : "end", behavior: "instant" });
}

function endCommand() {
  if (page.frames === 0) $("no-preview").textContent = "No image yet";
  if (page.busy) announceBusy(false);
  page.busy = false;
  page.command = "";
  refreshButtons();
}

// ---- results of the agent --------------------------------------------------

function openFailed(reply) {
  return reply.conCode === 2 && typeof reply.message === "string" &&
    OPEN_FAILURES.some((t) => reply.message.includes(t));
}

// The end of a command (notification 99, or an error answer instead).
function commandEnded(reply) {
  const command = page.command;
  const name = COMMAND_NAMES[command] || "The command";
  const template = page.commandTemplate;
  if (openFailed(reply) || (!page.opened && command !== "MATCH" && reply.conCode === 2 &&
                            NO_READER.includes(reply.retCode))) {
    setDevice("");
    page.reader = "absent";
  }
  const n = reply.notification || {};
  if (reply.conCode === 0 && reply.retCode === 0) {
    if ((command === "CAPTURE" || command === "ENROLL") && n.fingerprint) {
      const kept = keepTemplate(n.fingerprint, command);
      showResult("ok", command === "ENROLL" ? "Enrolled" : "Captured",
                 "The finger was read. Its template is kept as template " + kept +
                 " and selected for Verify and Match.", reply);
    } else if (command === "VERIFY") {
      showResult("ok", "Match", "The finger matches " + template + ".", reply);
    } else if (command === "MATCH") {
      showResult("ok", "Match", capital(template) + " matches one of the other kept templates.",
                 reply);
    } else {
      showResult("ok", "Done", name + " has ended.", reply);
    }
    prompt("done", "Done", "Choose the next command.");
  } else if (reply.conCode === 0 && reply.retCode === 1 && command === "VERIFY") {
    // The agent answers a finger that does not match and no finger in time alike.
    showResult("no", "No match", "The finger does not match " + template +
               ", or no finger was placed within " + READER_SECONDS + " seconds.", reply);
    prompt("done", "Done", "Press Verify to try again, with the finger flat on the reader.");
  } else if (reply.conCode === 0 && reply.retCode === 1 && command === "MATCH") {
    showResult("no", "No match", capital(template) + " matches none of the other kept templates.",
               reply);
    prompt("done", "Done", "Choose the next command.");
  } else if (reply.conCode === 2 && reply.retCode === CAPTURE_TIMEOUT) {
    showResult("error", "No finger detected", "No finger was placed on the reader within " +
               READER_SECONDS + " seconds.", reply);
    prompt("failed", "Try again", "Press " + name + ", then place a finger on the reader.");
  } else if (openFailed(reply) || (reply.conCode === 2 && NO_READER.includes(reply.retCode))) {
    showResult("error", "No reader connected", "The fingerprint reader could not be opened.",
               reply);
    prompt("failed", "Connect the reader",
           "Check that the fingerprint reader is plugged in, then press " + name + " again.");
  } else {
    showError(reply, name);
  }
  endCommand();
}

// An answer that reports a failure of the service or of the agent.
function showError(reply, name) {
  // The kind of failure is read from the whole report (the service's line
  // around the agent manager's); the words shown are the innermost.
  const whole = typeof reply.message === "string" ? reply.message : "";
  const text = messageText(whole);
  if (/connect to remote agent/.test(whole)) {
    showResult("error", "Agent not reachable", "The service could not reach the agent \"" +
               agentName() + "\".", reply);
    prompt("failed", "Try again", "Check that the agent runs at the address of the configuration.");
  } else if (/connect to local agent|socket creation error/.test(whole)) {
    showResult("error", "Agent not reachable", "The service could not reach the agent \"" +
               agentName() + "\".", reply);
    prompt("failed", "Try again", "The service starts the agent again on the next command.");
  } else if (/startup error|failed to create agent/.test(whole)) {
    const port = /its port (\d+) is in use by another program/.exec(whole);
    showResult("error", "Agent could not start", "The service could not start the agent \"" +
               agentName() + "\"." + (port ? " Its port " + port[1] +
               " is in use by another program." : ""), reply);
    prompt("failed", "Try again", port
      ? "Stop the program that holds the port, or give the agent another port in the configuration."
      : "The service tries to start the agent again on the next command.");
  } else if (/the agent .* doesn't exists|the agent is missing/.test(whole)) {
    showResult("error", "Unknown agent", "The service does not know the agent \"" +
               agentName() + "\".", reply);
    prompt("failed", "Choose another agent", "Or check the configuration.");
  } else {
    showResult("error", "Failed", (name ? name + " failed: " : "") + (text || "no reason given") +
               ".", reply);
    prompt("failed", "Try again", "If it fails again, the codes and the message below tell why.");
  }
}

function capital(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// ---- templates -------------------------------------------------------------

// Keeps a template and selects it; its number.
function keepTemplate(fingerprint, command) {
  if (typeof fingerprint.value !== "string" || !fingerprint.value) return 0;
  page.numbered += 1;
  page.templates.push({
    value: fingerprint.value,
    codingType: typeof fingerprint.codingType === "string" ? fingerprint.codingType : "Z",
    command: COMMAND_NAMES[command] || command,
    number: page.numbered,
    time: new Date().toLocaleTimeString(),
  });
  page.selected = page.templates.length - 1;
  drawTemplates();
  return page.numbered;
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
    radio.value = String(t.number);
    radio.checked = i === page.selected;
    radio.addEventListener("change", () => {
      page.selected = i;
      refreshButtons();
    });
    const when = document.createElement("span");
    when.className = "when";
    when.textContent = t.command + ", " + t.time;
    label.append(radio, " Template " + t.number + " ", when);
    item.append(label);
    list.append(item);
  });
  list.dataset.count = String(page.templates.length);
  $("templates-set").hidden = page.templates.length === 0;
  $("forget").hidden = page.templates.length === 0;
  $("templates-empty").hidden = page.templates.length !== 0;
  refreshButtons();
}

// ---- answers ---------------------------------------------------------------

function onNotification(reply) {
  const n = reply.notification;
  switch (n.reqType) {
  case 90:
    page.opened = true;
    page.reader = "present";
    if (n.description) setDevice(n.description);
    if (reply.conCode) log("90: " + (reply.message || ""));
    if (page.command === "MATCH") break; // no finger: the templates are compared
    if (page.busy && page.frames === 0)
      prompt("waiting", "Place a finger on the reader",
             "The reader waits up to " + READER_SECONDS + " seconds for a finger.");
    break;
  case 91: {
    page.frames += 1;
    page.totalFrames += 1;
    const image = $("preview");
    // Every frame of one command may rewrite one file: the query makes each a new load.
    if (typeof n.src === "string" && n.src.startsWith("/") && !n.src.startsWith("//"))
      image.src = n.src + (n.src.includes("?") ? "&" : "?") + "frame=" + page.totalFrames;
    image.hidden = false;
    $("no-preview").hidden = true;
    image.dataset.frames = String(page.totalFrames);
    if (reply.conCode) log("91: " + (reply.message || ""));
    if (page.busy)
      prompt("reading", "Reading...", "Keep the finger on the reader until the result shows.");
    break;
  }
  case 99:
    log("99 " + (page.command || "command") + ": conCode " + reply.conCode + ", retCode " +
        reply.retCode);
    if (page.busy) commandEnded(reply);
    break;
  default:
    log("notification " + n.reqType);
  }
}

function onRevision(reply) {
  const r = reply.revision || {};
  const lines = [];
  const krv = r.krv || {};
  const ngcl = r.ngcl || {};
  if (krv.svn) lines.push("Service " + krv.svn + (krv.date ? " of " + krv.date : "") +
                          (krv.bits ? ", " + krv.bits + "-bit" : ""));
  if (ngcl.svn) lines.push("Session library " + ngcl.svn + (ngcl.date ? " of " + ngcl.date : ""));
  // The revision does not open the reader: its description is that of the
  // reader the agent opened last, which may be gone. What the last command of
  // this page learned stands.
  const info = r.device && typeof r.device.info === "string" ? r.device.info : "";
  if (page.reader === "absent") {
    lines.push("No reader connected" + (info ? " (the agent last opened " + info + ")" : ""));
  } else if (info) {
    if (page.reader === "") setDevice(info);
    lines.push("Reader " + info);
  } else {
    if (page.reader === "" && (openFailed(reply) || reply.conCode === 2)) setDevice("");
    lines.push("No reader connected");
  }
  if (reply.conCode !== 0 && reply.message) lines.push(messageText(reply.message));
  const text = lines.join("\n");
  showResult(reply.conCode === 0 ? "info" : "error", "Revision", text, reply);
  prompt("done", "Done", "Choose the next command.");
  endCommand();
}

function dispatch(reply) {
  if ((reply.msgType === 4 || reply.msgType === 5) && reply.parameters) {
    $(reply.msgType === 4 ? "parameters" : "agents").textContent =
      JSON.stringify(reply.parameters, null, 2);
    if (reply.msgType === 4) onConfiguration(reply.parameters);
    return;
  }
  if (reply.notification && typeof reply.notification.reqType === "number") {
    onNotification(reply);
    return;
  }
  if (reply.revision && typeof reply.revision === "object") {
    if (page.command === "REVISION") onRevision(reply);
    return;
  }
  if (reply.retCode === 999) {
    log(reply.message || "the session is stopping");
    return;
  }
  if (typeof reply.conCode === "number") {
    // An answer of the service (an update, an error) or a request the agent refused.
    log("answer: conCode " + reply.conCode + ", retCode " + reply.retCode + " " +
        (reply.message || ""));
    if (page.busy) {
      if (page.command === "REVISION") {
        showError(reply, "Revision");
        endCommand();
      } else {
        commandEnded(reply);
      }
    }
    return;
  }
  log("unexpected answer: " + JSON.stringify(reply).slice(0, 200));
}

// ---- agents ----------------------------------------------------------------

// The agents that the configuration names: the sections with an agent type.
function configuredAgents(sections) {
  const agents = [];
  for (const name of Object.keys(sections || {})) {
    const keys = sections[name];
    if (!keys || typeof keys !== "object") continue;
    const type = Number(keys.type);
    if (![1, 2, 3].includes(type)) continue;
    const display = typeof keys.displayName === "string" ? keys.displayName.trim() : "";
    agents.push({ name, label: display && display !== name ? display + " (" + name + ")" : name,
                  simulated: keys.reader === "simulated" });
  }
  return agents;
}

function agentName() {
  return $("agent").value || "";
}

function onConfiguration(sections) {
  page.sections = sections;
  const select = $("agent");
  const before = select.value;
  const agents = configuredAgents(sections);
  select.textContent = "";
  for (const a of agents) {
    const option = document.createElement("option");
    option.value = a.name;
    option.textContent = a.label;
    select.append(option);
  }
  const keep = agents.find((a) => a.name === before) ||
    agents.find((a) => a.name.toLowerCase() === "nitgen") || agents[0];
  if (keep) select.value = keep.name;
  markSimulated();
  refreshButtons();
  if (!page.busy) promptReady();
}

// The reader is simulated when the agent's configuration section says so
// (the start script writes reader=simulated when it links the simulator).
function markSimulated() {
  const agent = configuredAgents(page.sections).find((a) => a.name === agentName());
  $("simulated").hidden = !(agent && agent.simulated);
}

// A session talks to one agent once it has relayed a request: another agent
// takes a new session.
async function agentChanged() {
  markSimulated();
  setDevice("");
  page.reader = "";
  $("device").textContent = "Reader: not opened yet";
  if (page.bound && page.session) {
    const old = page.session;
    page.session = null;
    ajax({ action: "stop", "session-id": old }).catch(() => {});
    await startSession();
  } else {
    promptReady();
  }
}

// ---- the session -----------------------------------------------------------

async function pollLoop(id) {
  while (page.session === id) {
    let reply;
    try {
      reply = await ajax({ action: "polling", "session-id": id });
    } catch (e) {
      lost(id, e.message);
      return;
    }
    if (page.session !== id) return;
    const c = code(reply);
    if (c === 94) continue; // the poll waited its time: poll again
    if (c === 200) {
      dispatch(reply);
      continue;
    }
    if (c === 99 && page.stopping) {
      stopped();
      return;
    }
    lost(id, reply.status ? reply.status.description : "unexpected answer");
    return;
  }
}

function stopped() {
  page.session = null;
  page.stopping = false;
  page.bound = false;
  if (page.busy) endCommand();
  setConnection("stopped", "Session stopped");
  prompt("stopped", "Session stopped", "Start a new session to use the reader again.",
         "Start session");
  refreshButtons();
}

// The session is gone (the service stopped, restarted or forgot it).
function lost(id, why) {
  if (page.session !== id) return;
  log("session " + id + " lost: " + why);
  page.session = null;
  page.bound = false;
  if (page.busy) {
    showResult("error", "Interrupted", "The connection to the service was lost during " +
               (COMMAND_NAMES[page.command] || "the command") + ". Try again once connected.");
    endCommand();
  }
  scheduleRetry();
}

function scheduleRetry(why) {
  page.attempts += 1;
  const wait = Math.min(RETRY_LAST_MS, RETRY_FIRST_MS * 2 ** Math.min(page.attempts - 1, 15));
  page.retryAt = Date.now() + wait;
  clearTimeout(page.retryTimer);
  clearInterval(page.countdownTimer);
  page.retryTimer = setTimeout(retryNow, wait);
  const show = () => {
    const seconds = Math.max(0, Math.ceil((page.retryAt - Date.now()) / 1000));
    setConnection("reconnecting", "Reconnecting");
    prompt("reconnecting", "Reconnecting to the service...",
           (why || "The service does not answer.") + " Next attempt in " + seconds + " s.",
           "Retry now");
  };
  show();
  page.countdownTimer = setInterval(show, 1000);
  refreshButtons();
}

function retryNow() {
  clearTimeout(page.retryTimer);
  clearInterval(page.countdownTimer);
  startSession();
}

async function execute(members) {
  const id = page.session;
  let reply;
  try {
    reply = await ajax(Object.assign({ action: "execute", "session-id": id }, members));
  } catch (e) {
    lost(id, e.message);
    return false;
  }
  if (code(reply) === 92) return true;
  if (code(reply) === 429) {
    // The session's queue of answers is full: the session goes on, this
    // request was not taken.
    log("request refused: " + reply.message);
    if (page.busy) {
      showError(reply, COMMAND_NAMES[page.command]);
      endCommand();
    }
    return false;
  }
  lost(id, reply.status ? reply.status.description : "no answer");
  return false;
}

async function startSession() {
  if (page.session) return;
  setConnection(page.connection === "reconnecting" ? "reconnecting" : "connecting",
                page.connection === "reconnecting" ? "Reconnecting" : "Connecting");
  if (page.connection === "reconnecting") {
    clearInterval(page.countdownTimer);
    prompt("reconnecting", "Reconnecting to the service...", "Trying now.");
  } else {
    prompt("connecting", "Connecting to the service...", "");
  }
  refreshButtons();
  let started;
  try {
    started = await ajax({ action: "start" });
  } catch (e) {
    started = null;
  }
  if (page.session) return; // another start won
  if (code(started) !== 91 || typeof started["session-id"] !== "string") {
    if (code(started) === 503) log("session refused: " + started.message);
    scheduleRetry(code(started) === 503 ? "The service has too many sessions open." : "");
    return;
  }
  const id = started["session-id"];
  page.session = id;
  page.attempts = 0;
  page.stopping = false;
  page.bound = false;
  setConnection("connected", "Connected");
  log("session " + id + " started");
  refreshButtons();
  promptReady();
  pollLoop(id);
  if (await execute({ msgType: 4 })) await execute({ msgType: 5 });
}

async function stopSession() {
  const id = page.session;
  if (!id) return;
  page.stopping = true;
  $("stop").disabled = true;
  try {
    await ajax({ action: "stop", "session-id": id });
  } catch (e) {
    lost(id, e.message);
  }
}

async function run(command) {
  if (!page.session || page.busy || !agentName()) return;
  const members = { msgType: 0, agent: agentName() };
  if (command === "REVISION") {
    members.msgType = 3;
  } else {
    const parameters = { reqType: 0, command };
    const chosen = page.templates[page.selected];
    if (command === "VERIFY" || command === "MATCH") {
      if (!chosen) return;
      parameters.fingerprint = { codingType: chosen.codingType, value: chosen.value };
    }
    if (command === "MATCH") {
      parameters.fingerprints = page.templates
        .filter((t, i) => i !== page.selected)
        .map((t) => ({ codingType: t.codingType, value: t.value }));
    }
    members.parameters = parameters;
  }
  page.busy = true;
  page.command = command;
  page.opened = false;
  page.frames = 0;
  page.commandTemplate = templateName(page.selected);
  if (command !== "MATCH" && command !== "REVISION") {
    // The image of an earlier command is not this one's.
    $("preview").hidden = true;
    $("no-preview").hidden = false;
    $("no-preview").textContent = "Waiting for the reader";
  }
  refreshButtons();
  if (command === "MATCH")
    prompt("working", "Comparing templates...",
           "No finger is needed for Match, but the reader must be connected.");
  else if (command === "REVISION")
    prompt("working", "Asking the agent...", "");
  else
    prompt("waiting", "Place a finger on the reader",
           "The reader waits up to " + READER_SECONDS + " seconds for a finger.");
  page.bound = true;
  announceBusy(true);
  if (command !== "REVISION" && othersBusy()) sayReaderBusy();
  await execute(members);
}

// ---- other tabs of this page -----------------------------------------------

function announceBusy(busy) {
  if (tabs) tabs.postMessage({ id: TAB_ID, busy });
}

function othersBusy() {
  const now = Date.now();
  for (const [id, since] of page.othersBusy)
    if (now - since > OTHER_TAB_STALE_MS) page.othersBusy.delete(id);
  return page.othersBusy.size > 0;
}

function sayReaderBusy() {
  prompt("waiting", "The reader is busy with another page",
         "This command starts when the other page's command has ended.");
}

if (tabs) {
  tabs.onmessage = (event) => {
    const m = event.data || {};
    if (typeof m.id !== "string" || m.id === TAB_ID) return;
    if (m.busy) page.othersBusy.set(m.id, Date.now());
    else page.othersBusy.delete(m.id);
    // A command of ours that waited for the other page's may now run.
    if (!m.busy && page.busy && !page.opened && page.command !== "REVISION" &&
        $("prompt-title").textContent === "The reader is busy with another page") {
      if (page.command === "MATCH")
        prompt("working", "Comparing templates...",
               "No finger is needed for Match, but the reader must be connected.");
      else
        prompt("waiting", "Place a finger on the reader",
               "The reader waits up to " + READER_SECONDS + " seconds for a finger.");
    }
  };
}

$("capture").addEventListener("click", () => run("CAPTURE"));
$("enroll").addEventListener("click", () => run("ENROLL"));
$("verify").addEventListener("click", () => run("VERIFY"));
$("match").addEventListener("click", () => run("MATCH"));
$("revision").addEventListener("click", () => run("REVISION"));
$("agent").addEventListener("change", agentChanged);
$("start").addEventListener("click", retryNow);
$("stop").addEventListener("click", stopSession);
$("prompt-action").addEventListener("click", retryNow);
$("forget").addEventListener("click", () => {
  if (page.selected < 0) return;
  page.templates.splice(page.selected, 1);
  page.selected = page.templates.length - 1;
  drawTemplates();
});
window.addEventListener("pagehide", () => {
  if (page.busy) announceBusy(false);
  if (page.session)
    navigator.sendBeacon("/ajax", JSON.stringify({ action: "stop", "session-id": page.session }));
});

refreshButtons();
startSession();
