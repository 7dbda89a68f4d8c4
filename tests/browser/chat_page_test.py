#!/usr/bin/env python3
"""The relay's chat page in a real browser.

Starts the built harlune-echo (a model server that streams words back at a
set pace), harlune-relay and a harlune agent with an anonymous session, all
on 127.0.0.1 with ports the system picks, then drives headless Chromium
through Selenium to the browser link the agent prints.

    chat_page_test.py --relay <harlune-relay> --agent <harlune> --echo <harlune-echo>
                      [unittest arguments]

On a failure the browser's screenshot, the page's DOM and the three
programs' output are saved in the working directory as
chat_page_<test>.png / .html / .log.
"""

import argparse
import functools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Generous: the machines that run this are shared and busy.
START_LIMIT = 60
PAGE_LIMIT = 30
# Pause between the echo server's words, so that an answer takes long
# enough to watch it grow and to stop it midway.
WORD_DELAY_MS = 150

BINARIES = {}


class Program:
    """A child process whose output lines are collected by a thread."""

    def __init__(self, name, args, env=None):
        self.name = name
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        env=env, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def line_count(self):
        with self.changed:
            return len(self.lines)

    def wait_line(self, pattern, limit=START_LIMIT, after=0):
        """The first line after the first `after` ones that matches, as a
        match object; fails when the program ends or `limit` passes."""
        deadline = time.monotonic() + limit
        with self.changed:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    seen += 1
                    if seen <= after:
                        continue
                    found = re.search(pattern, line)
                    if found:
                        return found
                if self.process.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("%s ended (exit %s) before printing /%s/:\n%s" %
                                         (self.name, self.process.returncode, pattern, "\n".join(self.lines)))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s printed no line matching /%s/ within %ss:\n%s" %
                                         (self.name, pattern, limit, "\n".join(self.lines)))
                self.changed.wait(min(left, 1.0))

    def json_event(self, event, limit=START_LIMIT):
        line = self.wait_line(r'"event":"%s"' % event, limit).string
        return json.loads(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)


def keep_evidence(test):
    """Saves what the browser showed and what the programs said when the
    wrapped test fails, then lets the failure through."""

    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            base = os.path.join(os.getcwd(), "chat_page_" + test.__name__)
            try:
                self.browser.save_screenshot(base + ".png")
                with open(base + ".html", "w", encoding="utf-8") as f:
                    f.write(self.browser.page_source)
            except Exception as e:  # the browser itself may be what failed
                print("could not save the screenshot: %s" % e, file=sys.stderr)
            with open(base + ".log", "w", encoding="utf-8") as f:
                for program in self.programs:
                    f.write("==== %s\n%s\n" % (program.name, program.output()))
            print("evidence saved as %s.{png,html,log}" % base, file=sys.stderr)
            raise

    return run


class ChatPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = []
        cls.work = tempfile.mkdtemp(prefix="harlune-browser-")
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.echo = Program("harlune-echo", [BINARIES["echo"], "--listen", "127.0.0.1:0", "--delay-ms", str(WORD_DELAY_MS)])
        cls.programs.append(cls.echo)
        echo_url = cls.echo.wait_line(r"listening on (http://\S+)").group(1)

        cls.relay = Program("harlune-relay", [BINARIES["relay"], "--listen", "127.0.0.1:0", "--json"],
                            env={"PATH": "/usr/bin:/bin"})
        cls.programs.append(cls.relay)
        listening = cls.relay.json_event("listening")
        cls.relay_url = listening["publicUrl"]
        assert listening["chatUrl"] == cls.relay_url + "/chat", listening

        home = os.path.join(cls.work, "agent")
        os.makedirs(os.path.join(home, "cfg"))
        cls.agent = Program("harlune", [BINARIES["agent"], "--server", cls.relay_url, "--app-url", cls.relay_url,
                                        "--no-discover", "--provider", echo_url, "--name", "browser-test", "--json"],
                            env={"HOME": home, "HARLUNE_CONFIG_DIR": os.path.join(home, "cfg"), "PATH": "/usr/bin:/bin"})
        cls.programs.append(cls.agent)
        online = cls.agent.json_event("online")
        cls.public_url = online["publicUrl"]
        cls.token = online["consumerToken"]
        cls.chat_url = online["chatUrl"]
        assert cls.chat_url.startswith(cls.relay_url + "/chat#url="), cls.chat_url
        cls._wait_models()

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--disable-default-apps",
                    "--disable-extensions", "--window-size=420,860",
                    "--user-data-dir=" + os.path.join(cls.work, "chromium")):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        cls.browser = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        cls.browser.set_page_load_timeout(PAGE_LIMIT)

    @classmethod
    def _wait_models(cls):
        # The relay lists the echo model once the agent announced its
        # providers, a moment after it came online; asked again until then.
        request = urllib.request.Request(cls.public_url + "/v1/models",
                                         headers={"Authorization": "Bearer " + cls.token})
        deadline = time.monotonic() + START_LIMIT
        last = ""
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(request, timeout=10) as answer:
                    last = answer.read().decode()
                    if '"echo"' in last:
                        return
            except urllib.error.HTTPError as e:
                last = "HTTP %d" % e.code
            time.sleep(0.1)  # nothing tells the outside when the list changes
        raise AssertionError("the relay never listed the echo model; last answer: " + last)

    @classmethod
    def tearDownClass(cls):
        browser = getattr(cls, "browser", None)
        if browser is not None:
            browser.quit()
        # The agent first, so that it says goodbye to a relay still there.
        for program in reversed(cls.programs):
            program.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    # ---- helpers -----------------------------------------------------------

    def wait(self, condition, what, limit=PAGE_LIMIT):
        return WebDriverWait(self.browser, limit, poll_frequency=0.05).until(
            lambda _: condition(), message="waited %ss for %s" % (limit, what))

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def open_chat(self, url=None):
        # Through a blank page: a link that differs from the current address
        # only after "#" would not load the page afresh.
        self.browser.get("about:blank")
        self.browser.get(url or self.chat_url)

    def wait_models(self):
        self.wait(lambda: self.js("return Array.from(document.querySelectorAll('#model option')).map(o => o.value)") == ["echo"],
                  "the model list to show the echo model")
        self.wait(lambda: not self.browser.find_element(By.ID, "input").get_attribute("disabled"), "the message box")

    def last_answer(self):
        return self.js("""
            const items = document.querySelectorAll('#log .msg.assistant');
            const item = items[items.length - 1];
            if (!item) return null;
            return {text: item.querySelector('.text').textContent, meta: item.querySelector('.meta').textContent,
                    busy: item.getAttribute('aria-busy'), ending: item.dataset.ending || ''};""")

    def send(self, text):
        box = self.browser.find_element(By.ID, "input")
        box.clear()
        box.send_keys(text)
        box.send_keys(Keys.ENTER)

    def wait_answer_done(self):
        self.wait(lambda: (self.last_answer() or {}).get("busy") == "false", "the answer to end", limit=60)
        return self.last_answer()

    def record_answer_lengths(self):
        # Every length the newest answer's text takes, seen by the page
        # itself, so that no step of the stream falls between two polls.
        self.js("""
            window.__lengths = [];
            new MutationObserver(() => {
              const items = document.querySelectorAll('#log .msg.assistant .text');
              const text = items.length ? items[items.length - 1].textContent : '';
              const lengths = window.__lengths;
              if (lengths[lengths.length - 1] !== text.length) lengths.push(text.length);
            }).observe(document.getElementById('log'), {subtree: true, childList: true, characterData: true});""")

    # ---- tests -------------------------------------------------------------

    @keep_evidence
    def test_lists_the_echo_model(self):
        self.open_chat()
        self.wait_models()
        self.assertEqual(self.browser.find_element(By.ID, "model").get_attribute("value"), "echo")
        # The token left the address bar; the page keeps it in memory.
        self.assertNotIn(self.token, self.browser.current_url)
        self.assertIn(urllib.parse.quote(self.public_url, safe=""), self.browser.current_url)

    @keep_evidence
    def test_streams_an_answer_word_by_word(self):
        self.open_chat()
        self.wait_models()
        box = self.browser.find_element(By.ID, "input")
        # Shift+Enter adds a line and sends nothing.
        box.send_keys("first line")
        ActionChains(self.browser).key_down(Keys.SHIFT).send_keys(Keys.ENTER).key_up(Keys.SHIFT).perform()
        box.send_keys("second")
        self.assertEqual(box.get_attribute("value"), "first line\nsecond")
        self.assertEqual(self.js("return document.querySelectorAll('#log .msg').length"), 0)

        self.record_answer_lengths()
        prompt = "one two three four five six seven eight nine ten"
        self.send(prompt)
        answer = self.wait_answer_done()
        self.assertEqual(answer["text"], prompt)
        self.assertEqual(answer["ending"], "")
        self.assertRegex(answer["meta"], r"first token after \d")
        self.assertRegex(answer["meta"], r"10 tokens")
        self.assertRegex(answer["meta"], r"[\d.]+ tokens/s")
        lengths = self.js("return window.__lengths")
        self.assertEqual(lengths, sorted(lengths), "the answer only grows")
        self.assertGreaterEqual(len([n for n in lengths if 0 < n < len(prompt)]), 3,
                                "the answer grew in steps: %s" % lengths)
        self.assertEqual(self.js("return document.querySelector('#log .msg.user .text').textContent"), prompt)

    @keep_evidence
    def test_stop_ends_the_answer_and_the_model_servers_connection(self):
        self.open_chat()
        self.wait_models()
        echo_lines = self.echo.line_count()
        prompt = " ".join("word%d" % i for i in range(60))
        self.send(prompt)
        self.wait(lambda: len((self.last_answer() or {}).get("text", "").split()) >= 3, "the answer to begin")
        stop = self.browser.find_element(By.ID, "stop")
        self.assertTrue(stop.is_displayed())
        stop.click()
        self.wait(lambda: (self.last_answer() or {}).get("ending") == "stopped", "the answer to be marked stopped")
        answer = self.last_answer()
        self.assertIn("stopped", answer["meta"])
        self.assertTrue(prompt.startswith(answer["text"]), answer["text"])
        self.assertLess(len(answer["text"]), len(prompt))
        # The cancel travelled through the relay and the agent: the echo
        # server's connection closed before the answer was complete.
        self.echo.wait_line(r"answer cut off after \d+ of 60 words", limit=PAGE_LIMIT, after=echo_lines)
        self.assertFalse(self.browser.find_element(By.ID, "send").get_attribute("disabled"))

    @keep_evidence
    def test_a_wrong_token_is_named(self):
        link = "%s/chat#url=%s&token=%s" % (self.relay_url, urllib.parse.quote(self.public_url, safe=""), "not-the-token")
        self.open_chat(link)
        error = self.browser.find_element(By.ID, "error")
        self.wait(lambda: error.is_displayed() and "(401)" in error.text, "the 401 message")
        self.assertIn("not accepted", error.text)
        self.assertTrue(self.browser.find_element(By.ID, "key").is_displayed(), "the page asks for the key")
        self.assertEqual(self.js("return document.querySelectorAll('#model option').length"), 0)

    @keep_evidence
    def test_an_unknown_endpoint_asks_for_a_key_then_says_so(self):
        self.open_chat(self.relay_url + "/chat?endpoint=no-such-endpoint")
        key = self.browser.find_element(By.ID, "key")
        self.wait(key.is_displayed, "the key field")
        key.send_keys("some-key", Keys.ENTER)
        error = self.browser.find_element(By.ID, "error")
        self.wait(lambda: error.is_displayed() and "(404)" in error.text, "the 404 message")
        self.assertEqual(key.get_attribute("value"), "", "the key is not left in the page")

    @keep_evidence
    def test_markup_in_an_answer_stays_text(self):
        self.open_chat()
        self.wait_models()
        prompt = "<img src=x onerror=window.__injected=1><b>bold</b>"
        self.send(prompt)
        answer = self.wait_answer_done()
        self.assertEqual(answer["text"], prompt)
        self.assertIsNone(self.js("return window.__injected"))
        self.assertEqual(self.js("return document.querySelectorAll('#log img, #log b').length"), 0)
        shown = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, "#log .msg .text")]
        self.assertEqual(shown, [prompt, prompt], "question and answer are visible as typed")

    @keep_evidence
    def test_no_request_leaves_the_relays_origin(self):
        self.browser.get_log("performance")  # what earlier tests left
        self.open_chat()
        self.wait_models()
        self.send("just checking")
        self.wait_answer_done()
        origin = self.relay_url
        urls = []
        for entry in self.browser.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        urls += self.js("return performance.getEntries().map(e => e.name).filter(n => /^[a-z]+:/.test(n))")
        self.assertTrue(any(u.startswith(origin + "/chat/chat.js") for u in urls), urls)
        self.assertTrue(any(u.startswith(self.public_url + "/v1/chat/completions") for u in urls), urls)
        # about:blank is where open_chat passes through, not a request.
        elsewhere = [u for u in urls if u != "about:blank" and not (u == origin or u.startswith(origin + "/"))]
        self.assertEqual(elsewhere, [])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--echo", required=True)
    args, rest = parser.parse_known_args()
    BINARIES.update(relay=args.relay, agent=args.agent, echo=args.echo)
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            sys.exit("%s is missing: run scripts/install-deps" % path)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
