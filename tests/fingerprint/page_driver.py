#!/usr/bin/python3
"""Drives the reader console page (www/index.html) in headless Chromium.

    page_driver.py URL OUTDIR [CHROMIUM]
    page_driver.py --probe EXPRESSION URL OUTDIR [CHROMIUM]

Starts Chromium without a display (--headless, a profile of its own under
OUTDIR), talks to it over the DevTools protocol (remote debugging, WebSocket)
and walks the page through a reader session:

    load      the page has started its session and shows the configuration
    capture   CAPTURE: a live preview image and a result, a kept template
    verify    VERIFY with that template
    capture2  CAPTURE again: a second kept template
    match     MATCH of the second against the first
    stop      "Stop session" ends the session

After each step it prints one line: a JSON object with "step" and what the page
shows ("state"), and saves a screenshot OUTDIR/<step>.png. A step whose
condition does not hold within its bound prints "timeout": true and ends the
run with exit code 1. Every wait is bounded.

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

# What the page shows, read in the page.
STATE_JS = r"""(() => {
  const $ = (id) => document.getElementById(id);
  if (document.readyState !== "complete") return {loading: true};
  const img = $("preview");
  const result = $("result");
  return {
    session: document.body.dataset.session || "",
    state: $("state").textContent,
    simulated: !$("simulated").hidden,
    parameters: $("parameters").textContent,
    agents: $("agents").textContent,
    device: $("device").textContent,
    previewShown: !img.hidden,
    previewSrc: img.getAttribute("src") || "",
    previewComplete: img.complete,
    previewWidth: img.naturalWidth,
    previewHeight: img.naturalHeight,
    frames: Number($("preview-info").dataset.frames || 0),
    results: Number(result.dataset.count || 0),
    conCode: result.dataset.concode === undefined ? null : Number(result.dataset.concode),
    retCode: result.dataset.retcode === undefined ? null : Number(result.dataset.retcode),
    resultText: result.textContent,
    templates: Number($("templates").dataset.count || 0),
    buttons: Object.fromEntries(["start", "stop", "capture", "enroll", "verify", "match"]
      .map((id) => [id, !$(id).disabled])),
  };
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

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def preview_loaded(s):
    return s["previewShown"] and s["previewComplete"] and s["previewWidth"] > 0


async def run(url, outdir, page):
    def report(step, s, held):
        line = {"step": step, "state": s}
        if not held:
            line["timeout"] = True
        print(json.dumps(line), flush=True)
        return held

    async def step(name, condition, action=None):
        if action:
            await action()
        s, held = await page.wait(condition)
        await page.screenshot(os.path.join(outdir, name + ".png"))
        return report(name, s, held)

    await page.call("Page.enable")
    await page.call("Page.navigate", {"url": url})
    if not await step("load", lambda s: s["session"] and s["parameters"] != "-" and
                      s["agents"] != "-" and s["buttons"]["capture"]):
        return 1
    if not await step("capture", lambda s: s["results"] >= 1 and s["buttons"]["capture"] and
                      preview_loaded(s), lambda: page.click("capture")):
        return 1
    if not await step("verify", lambda s: s["results"] >= 2 and s["buttons"]["verify"] and
                      preview_loaded(s), lambda: page.click("verify")):
        return 1
    if not await step("capture2", lambda s: s["results"] >= 3 and s["buttons"]["capture"],
                      lambda: page.click("capture")):
        return 1
    if not await step("match", lambda s: s["results"] >= 4 and s["buttons"]["match"],
                      lambda: page.click("match")):
        return 1
    if not await step("stop", lambda s: not s["session"] or s["buttons"]["start"],
                      lambda: page.click("stop")):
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
    if args and args[0] == "--probe":
        expression, args = args[1], args[2:]
    url, outdir = args[0], args[1]
    chromium = args[2] if len(args) > 2 else (shutil.which("chromium") or "chromium")
    os.makedirs(outdir, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="profile_", dir=outdir)
    browser = subprocess.Popen(
        [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-extensions", "--disable-background-networking", "--disable-sync",
         "--mute-audio", "--hide-scrollbars", "--window-size=1100,1300",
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
                return await run(url, outdir, Page(ws))

        return asyncio.run(asyncio.wait_for(drive(), 8 * STEP_TIMEOUT))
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
