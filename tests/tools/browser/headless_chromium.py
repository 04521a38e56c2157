"""Debian's chromium, headless, driven over the DevTools protocol on 127.0.0.1.

``ensure_chromium()`` installs the ``chromium`` package through apt-get when
it is missing (as root). ``HeadlessChromium`` starts one browser in a process
group of its own with a fresh profile and a debugging port chosen by the
browser (read from its DevToolsActivePort file), opens pages, collects their
console errors and uncaught exceptions, evaluates scripts and takes
screenshots; ``close`` stops exactly that process group.
"""

from __future__ import annotations

import base64
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request
from typing import Any

import websocket

PACKAGES = ["chromium"]


class BrowserSetupError(RuntimeError):
    pass


def ensure_chromium(timeout_seconds: float = 900) -> str:
    found = shutil.which("chromium")
    if found:
        return found
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        raise BrowserSetupError("chromium is missing; run `apt-get install chromium` as root")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    for argv in (["apt-get", "update"], ["apt-get", "install", "-y", "--no-install-recommends", *PACKAGES]):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout_seconds, env=env, check=False)
        if done.returncode != 0:
            raise BrowserSetupError(f"{' '.join(argv)} failed (exit {done.returncode}):\n{done.stderr[-2000:]}")
    found = shutil.which("chromium")
    if not found:
        raise BrowserSetupError("after apt-get install chromium, no chromium on PATH")
    return found


class HeadlessChromium:
    def __init__(self, executable: str) -> None:
        self.profile = tempfile.TemporaryDirectory(prefix="chromium-profile-")
        argv = [executable, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-extensions", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                f"--user-data-dir={self.profile.name}", "--window-size=1280,900", "about:blank"]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = pathlib.Path(self.profile.name) / "DevToolsActivePort"
        deadline = time.monotonic() + 30
        while not (port_file.is_file() and port_file.read_text().count("\n") >= 1):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise BrowserSetupError("chromium did not open its debugging port within 30 s")
            time.sleep(0.05)
        self.port = int(port_file.read_text().splitlines()[0])
        self._next_id = 0

    def _page_socket(self) -> websocket.WebSocket:
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=10) as answer:
            targets = json.load(answer)
        page = next(target for target in targets if target.get("type") == "page")
        return websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30, suppress_origin=True)

    def open(self, url: str, timeout_seconds: float = 60) -> Page:
        page = Page(self._page_socket())
        for method in ("Page.enable", "Runtime.enable", "Log.enable"):
            page.call(method)
        page.call("Page.navigate", {"url": url})
        page.wait_for("Page.loadEventFired", timeout_seconds)
        return page

    def close(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.profile.cleanup()


class Page:
    """One tab: ``errors`` collects console errors and uncaught exceptions as they arrive."""

    def __init__(self, socket: websocket.WebSocket) -> None:
        self.socket = socket
        self.errors: list[str] = []
        self._id = 0

    def _note(self, message: dict[str, Any]) -> None:
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            self.errors.append(" ".join(str(arg.get("value", arg.get("description", ""))) for arg in params["args"]))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            self.errors.append(details.get("exception", {}).get("description") or details.get("text", "exception"))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            self.errors.append(params["entry"].get("text", ""))

    def call(self, method: str, params: dict[str, Any] | None = None) -> dict[str, Any]:
        self._id += 1
        self.socket.send(json.dumps({"id": self._id, "method": method, "params": params or {}}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self._id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return dict(message.get("result", {}))
            self._note(message)

    def wait_for(self, event: str, timeout_seconds: float) -> None:
        deadline = time.monotonic() + timeout_seconds
        while time.monotonic() < deadline:
            message = json.loads(self.socket.recv())
            self._note(message)
            if message.get("method") == event:
                return
        raise TimeoutError(f"no {event} within {timeout_seconds} s")

    def evaluate(self, expression: str) -> Any:
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path: pathlib.Path) -> pathlib.Path:
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        path.write_bytes(base64.b64decode(data))
        return path

    def close(self) -> None:
        self.socket.close()
