"""What the status page's browser tests share: Debian's headless Chromium
driven by selenium, bounded waits, free loopback ports, and the processes a
test starts, stopped whatever way it ends.

A script imports this first: without Chromium it prints "skipped: WHY" and
ends with status 0.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time

CHROMIUM = shutil.which('chromium') or '/usr/bin/chromium'
CHROMEDRIVER = shutil.which('chromedriver') or '/usr/bin/chromedriver'
if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
    print('skipped: Debian\'s chromium and chromium-driver are not installed')
    sys.exit(0)

from selenium import webdriver  # noqa: E402  (only where Chromium is)
from selenium.webdriver.chrome.service import Service  # noqa: E402

processes = []     # started by the test; stopped by run()
failure_notes = []  # callables that print more on a failure (a log's last lines)


def fail(message):
    print('FAIL: ' + message, file=sys.stderr)
    for note in failure_notes:
        note()
    sys.exit(1)


# How long a check waits for what it expects: long enough for a machine under
# load, where the page, the daemon and Chromium share a few cores; a passing
# check returns as soon as it sees it.
PATIENCE = 30


def wait_for(what, seconds, check):
    """check()'s first true value within `seconds`; fails saying `what` otherwise."""
    end = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            fail(what + ' within %g s' % seconds)
        time.sleep(0.1)


# Sockets that hold ports no meter listens on, for the life of the test.
held = []


def refused_port():
    """A loopback port where connections are refused, held so that no other
    program takes it meanwhile: bound, never listening."""
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    held.append(s)
    return s.getsockname()[1]


def started_port(poll, log_path):
    """The port tezora-poll listens on, as its start line names it (its
    configuration says port 0); fails if it ends first."""
    def port():
        if poll.poll() is not None:
            fail('tezora-poll ended with status %d' % poll.returncode)
        with open(log_path, encoding='utf-8', errors='replace') as f:
            match = re.search(r' started: .*, listen 127\.0\.0\.1:(\d+) \(', f.read())
        return match and int(match.group(1))
    return wait_for('tezora-poll started', PATIENCE, port)


def browser(width, height, options_hook=None):
    """A headless Chromium of that window size; `options_hook` may add to its options."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--window-size=%d,%d' % (width, height), '--hide-scrollbars']:
        options.add_argument(argument)
    if options_hook:
        options_hook(options)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(10)
    return driver


def run(main, work):
    """Runs main(), then stops the processes it started and removes `work`."""
    try:
        main()
    finally:
        for process in processes:
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)
