#!/usr/bin/python3
"""Drives the reader console page (www/index.html) in headless Chromium.

    page_driver.py URL OUTDIR SCENARIO [CHROMIUM]
    page_driver.py --probe EXPRESSION URL OUTDIR [CHROMIUM]

Starts Chromium without a display (--headless, a profile of its own under
OUTDIR), talks to it over the DevTools protocol (remote debugging, WebSocket)
and walks the page through the states of a reader desk. Before a step it may
write the reader simulator's scenario file SCENARIO (the agent reads it again
when it changes), or ask the test that runs it to act on the service program:
it prints {"need": "stop"|"start"|"restart"} and waits for one line on its
standard input before it goes on.

After each step it prints one line: a JSON object with "step" and what the page
shows ("state", including "prompts": every text the prompt line took during the
step), and saves a screenshot OUTDIR/<step>.png. A step whose condition does
not hold within its bound prints "timeout": true and ends the run with exit
code 1. Every wait is bounded.

With --probe it only loads URL and evaluates EXPRESSION in the page until it
gives a value other than null, then prints {"probe": <the value>} (exit code
0), or {"timeout": true} (exit code 1) when none came within the bound.
"""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

STEP_TIMEOUT = 60.0
DESKTOP = (1100, 1300)
PHONE = (390, 900)

# What the page shows, read in the page.
STATE_JS = r"""(() => {
  const $ = (id) => document.getElementById(id);
  if (document.readyState !== "complete" || !$("prompt")) return {loading: true};
  const img = $("preview");
  const result = $("result");
  const rect = result.getBoundingClientRect();
  const action = $("prompt-action");
  const icon = document.querySelector('link[rel="icon"]');
  return {
    session: document.body.dataset.session || "",
    sessionText: $("session-id").textContent,
    connection: $("connection").dataset.state,
    connectionText: $("connection").textContent,
    promptState: $("prompt").dataset.state,
    promptTitle: $("prompt-title").textContent,
    promptText: $("prompt-text").textContent,
    promptAction: action.hidden ? "" : action.textContent,
    prompts: (window.__prompts || []).slice(),
    simulated: !$("simulated").hidden,
    agents: Array.from($("agent").options).map((o) => o.value + "=" + o.textContent),
    agent: $("agent").value,
    agentLabel: $("agent").labels.length ? $("agent").labels[0].textContent : "",
    parameters: $("parameters").textContent,
    agentList: $("agents").textContent,
    detailsOpen: $("details").open,
    detailsShown: ["parameters", "agents", "session-id"]
      .map((id) => id + "=" + $(id).checkVisibility()),
    device: $("device").textContent,
    deviceInfo: $("device").dataset.device,
    previewShown: !img.hidden,
    previewSrc: img.getAttribute("src") || "",
    previewComplete: img.complete,
    previewWidth: img.naturalWidth,
    previewHeight: img.naturalHeight,
    frames: Number(img.dataset.frames || 0),
    results: Number(result.dataset.count || 0),
    resultKind: result.dataset.kind,
    resultTitle: $("result-title").textContent,
    resultText: $("result-text").textContent,
    conCode: result.dataset.concode === "" || result.dataset.concode === undefined ? null
      : Number(result.dataset.concode),
    retCode: result.dataset.retcode === "" || result.dataset.retcode === undefined ? null
      : Number(result.dataset.retcode),
    resultMessage: $("result-message").textContent,
    codesBehindDisclosure: !$("result-details").hidden && !$("result-details").open &&
      !$("result-message").checkVisibility(),
    resultInView: rect.top >= 0 && rect.bottom <= window.innerHeight && rect.height > 0,
    viewportWidth: window.innerWidth,
    pageWidth: document.documentElement.scrollWidth,
    templates: Number($("templates").dataset.count || 0),
    favicon: icon ? icon.getAttribute("href") : "",
    faviconLoads: window.__faviconLoads === true,
    unlabelled: Array.from(document.querySelectorAll("button, select, input"))
      .filter((e) => !(e.labels && e.labels.length) && !e.textContent.trim() &&
              !e.getAttribute("aria-label") && !e.closest("[hidden]")).length,
    buttons: Object.fromEntries(["capture", "enroll", "verify", "match", "revision", "forget",
                                 "start", "stop"].map((id) => [id, !$(id).disabled])),
  };
})()"""

# Records every text of the prompt line, and whether the favicon is an image.
WATCH_JS = r"""(() => {
  window.__prompts = [document.getElementById("prompt-title").textContent];
  new MutationObserver(() => {
    window.__prompts.push(document.getElementById("prompt-title").textContent);
  }).observe(document.getElementById("prompt-title"),
             {childList: true, characterData: true, subtree: true});
  const icon = document.querySelector('link[rel="icon"]');
  if (icon) {
    const image = new Image();
    image.onload = () => { window.__faviconLoads = image.naturalWidth > 0; };
    image.src = icon.href;
  }
  return true;
})()"""


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, params=None):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params or {}}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), STEP_TIMEOUT))
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate",
                                 {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError("page script: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    async def state(self):
        return await self.evaluate(STATE_JS)

    async def wait(self, condition):
        """Polls the page state until condition(state) holds; the last state and
        whether it held."""
        end = time.monotonic() + STEP_TIMEOUT
        while True:
            s = await self.state()
            if not s.get("loading") and condition(s):
                return s, True
            if time.monotonic() >= end:
                return s, False
            await asyncio.sleep(0.1)

    async def click(self, element_id):
        await self.evaluate('document.getElementById("%s").click()' % element_id)

    async def choose_agent(self, name):
        await self.evaluate('(() => { const s = document.getElementById("agent"); s.value = %s; '
                            's.dispatchEvent(new Event("change")); })()' % json.dumps(name))

    async def size(self, width, height):
        await self.call("Emulation.setDeviceMetricsOverride",
                        {"width": width, "height": height, "deviceScaleFactor": 1,
                         "mobile": width < 600})

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def preview_loaded(s):
    return s["previewShown"] and s["previewComplete"] and s["previewWidth"] > 0


def write_scenario(path, text):
    # A new file each time: the simulator notices the change by the file's identity.
    scratch = path + ".new"
    with open(scratch, "w") as f:
        f.write(text)
    os.replace(scratch, path)


READER = "frames=4\nframe_ms=30\n"


async def need(what):
    """Asks the test to act on the service program and waits for its answer."""
    print(json.dumps({"need": what}), flush=True)
    line = await asyncio.wait_for(asyncio.to_thread(sys.stdin.readline), 3 * STEP_TIMEOUT)
    if line.strip() != "done":
        raise RuntimeError("the test did not do " + what + ": " + line.strip())


async def run(url, outdir, scenario, page):
    def report(step, s, held):
        line = {"step": step, "state": s}
        if not held:
            line["timeout"] = True
        print(json.dumps(line), flush=True)
        return held

    async def step(name, condition, action=None, reader=None):
        if reader is not None:
            write_scenario(scenario, READER + reader)
        await page.evaluate("window.__prompts = [document.getElementById('prompt-title')"
                            ".textContent]")
        if action:
            await action()
        s, held = await page.wait(condition)
        await page.screenshot(os.path.join(outdir, name + ".png"))
        return report(name, s, held)

    async def command(name, button, reader=None, extra=None):
        # The command's result is shown and the commands can be chosen again.
        before = (await page.state())["results"]
        return await step(name, lambda s: s["results"] > before and s["buttons"]["capture"] and
                          (extra is None or extra(s)), lambda: page.click(button), reader)

    def new_session(old):
        return lambda s: (s["session"] and s["session"] != old and
                          s["connection"] == "connected" and s["buttons"]["capture"])

    await page.call("Page.enable")
    await page.size(*DESKTOP)
    write_scenario(scenario, READER + "finger=right-index\n")
    await page.call("Page.navigate", {"url": url})
    await page.wait(lambda s: True)
    await page.evaluate(WATCH_JS)
    if not await step("load", lambda s: s["session"] and s["agents"] and
                      s["agentList"] != "-" and s["buttons"]["capture"] and s["faviconLoads"]):
        return 1
    for name, button, reader, extra in [
            ("capture", "capture", None, preview_loaded),
            ("verify", "verify", None, preview_loaded),
            ("verify_other_finger", "verify", "finger=left-thumb\n", None),
            ("capture_no_finger", "capture", "finger=none\n", None),
            ("verify_no_finger", "verify", None, None),
            ("enroll", "enroll", "finger=right-index\n", None),
            ("match", "match", None, None),
            ("capture_left", "capture", "finger=left-thumb\n", None),
            ("match_other_finger", "match", None, None),
            ("revision", "revision", None, None),
            ("no_reader", "capture", "device=absent\n", None),
            ("revision_no_reader", "revision", None, None)]:
        if not await command(name, button, reader, extra):
            return 1

    # Another agent of the configuration: a new session, and its error in words.
    old = (await page.state())["session"]
    if not await step("other_agent", lambda s: new_session(old)(s) and s["agent"] == "Desk2",
                      lambda: page.choose_agent("Desk2"), "finger=right-index\n"):
        return 1
    if not await command("other_agent_capture", "capture"):
        return 1
    old = (await page.state())["session"]
    if not await step("back_to_reader", lambda s: new_session(old)(s) and s["agent"] == "nitgen",
                      lambda: page.choose_agent("nitgen")):
        return 1

    # A phone's width: the result is in view after a command.
    await page.size(*PHONE)
    await page.evaluate("window.scrollTo(0, 0)")
    if not await command("phone_capture", "capture", None, preview_loaded):
        return 1
    await page.size(*DESKTOP)

    # The service stops listening while a capture waits for the reader, and
    # starts again; then the program restarts.
    gate = scenario + ".gate"
    if not await step("capture_waiting",
                      lambda s: s["promptTitle"] == "Place a finger on the reader",
                      lambda: page.click("capture"), "gate.Capture=%s\n" % gate):
        return 1
    old = (await page.state())["session"]
    if not await step("service_stopped", lambda s: s["connection"] == "reconnecting" and
                      s["promptState"] == "reconnecting", lambda: need("stop")):
        return 1
    write_scenario(scenario, READER + "finger=right-index\n")
    with open(gate, "w"):
        pass
    if not await step("service_started", new_session(old), lambda: need("start")):
        return 1
    old = (await page.state())["session"]
    if not await step("service_restarted", new_session(old), lambda: need("restart")):
        return 1
    if not await command("capture_after_restart", "capture"):
        return 1

    # The person stops the session, and starts a new one.
    if not await step("stop", lambda s: not s["session"] and s["promptAction"],
                      lambda: page.click("stop")):
        return 1
    if not await step("start", new_session(""), lambda: page.click("prompt-action")):
        return 1
    # What is behind "Details".
    if not await step("details", lambda s: s["detailsOpen"],
                      lambda: page.evaluate('document.querySelector("#details > summary").click()')):
        return 1
    return 0


async def probe(url, page, expression):
    await page.call("Page.enable")
    await page.call("Page.navigate", {"url": url})
    end = time.monotonic() + STEP_TIMEOUT
    while time.monotonic() < end:
        try:
            value = await page.evaluate(expression)
        except RuntimeError:
            value = None  # the page is still loading
        if value is not None:
            print(json.dumps({"probe": value}), flush=True)
            return 0
        await asyncio.sleep(0.1)
    print(json.dumps({"timeout": True}), flush=True)
    return 1


def main():
    args = sys.argv[1:]
    expression = None
    scenario = None
    if args and args[0] == "--probe":
        expression, args = args[1], args[2:]
        url, outdir = args[0], args[1]
        rest = args[2:]
    else:
        url, outdir, scenario = args[0], args[1], args[2]
        rest = args[3:]
    chromium = rest[0] if rest else (shutil.which("chromium") or "chromium")
    os.makedirs(outdir, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="profile_", dir=outdir)
    browser = subprocess.Popen(
        [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-extensions", "--disable-background-networking", "--disable-sync",
         "--mute-audio", "--hide-scrollbars", "--window-size=%d,%d" % DESKTOP,
         "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
         "--user-data-dir=" + profile, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Chromium writes the port it took into the profile.
        port_file = os.path.join(profile, "DevToolsActivePort")
        end = time.monotonic() + STEP_TIMEOUT
        port = None
        while port is None:
            if browser.poll() is not None:
                print(json.dumps({"error": "chromium ended with %d" % browser.returncode}))
                return 1
            try:
                with open(port_file) as f:
                    port = int(f.readline().strip())
            except (OSError, ValueError):
                if time.monotonic() >= end:
                    print(json.dumps({"error": "no DevToolsActivePort from chromium"}))
                    return 1
                time.sleep(0.1)
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port,
                                                   timeout=STEP_TIMEOUT))
        target = next(t for t in targets if t.get("type") == "page")

        async def drive():
            async with websockets.connect(target["webSocketDebuggerUrl"], max_size=None,
                                          open_timeout=STEP_TIMEOUT) as ws:
                if expression is not None:
                    return await probe(url, Page(ws), expression)
                return await run(url, outdir, scenario, Page(ws))

        return asyncio.run(asyncio.wait_for(drive(), 40 * STEP_TIMEOUT))
    except Exception as e:  # a failure of the driver itself
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}), flush=True)
        return 1
    finally:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
