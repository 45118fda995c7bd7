#!/usr/bin/python3
"""The page of panelmark-server in headless Chromium, against the server and
the device simulator on loopback.

    page_test.py --server build/server/panelmark-server \
                 --device-program build/device/panelmark-device

It starts the device on 127.0.0.2 with a prepared flash image and the server
in a temporary directory without a device address (as the package does),
then drives two browser sessions: the token, "No device configured" and the
form that sets the device's address, a viewer's token that hides what it may
not do, typing
into a label, Enter, the second session following the edit, the count of
labels to write against the API's states, the pending mark, finding labels,
a write by Ctrl+S with its progress, the confirmation of a full write, the
pictures, the TSL bar with an input that has sent and the mark of the label
it named (ended by an edit through the API), a label that follows a Videohub
router (its mark, its text not typed, the router's line connected and then
lost), the page on a phone (the
labels first, the tool bars folded behind Tools) and inside another page's
frame, the device
going away and coming back, no breach of the page's Content-Security-Policy,
and finally the names and pages in the device's saved image.

--server takes a whole command line (it may be a stand-in of the server); the
test adds --port, --listen, --config-dir and --state-dir. Exit status: 0 passed,
1 failed, 77 skipped (no browser, driver or selenium).
"""

import argparse
import ctypes
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the test then skips itself
    webdriver = None

SKIP = 77
DEVICE_ADDRESS = '127.0.0.2'
SERVER_ADDRESS = '127.0.0.1'
OTHER_ORIGIN_ADDRESS = '127.0.0.3'  # serves a page that frames the server's
FIRST_PORT = 32570  # the WebPage range of tests/support/TestPorts.h

# The flash image: the 32-Mbit chip's bytes. A slot's name record is 32 bytes
# at 0x4000 + 32 s (ISO-8859-1, zero-terminated), its label page 512 bytes at
# 0x20000 + 512 s.
IMAGE_SIZE = 4 * 1024 * 1024
NAME_REGION = 0x4000
NAME_RECORD = 32
BITMAP_REGION = 0x20000
PAGE = 512

SLOT = 206  # Input board 2 channel 3: a tile inside a board's group
OLD_NAME = 'Old name'
OLD_PAGE = bytes([0x55]) * PAGE  # not a page any label renders to
NEW_NAME = 'Cam 7 Jib'

TYPING_PAUSES_S = [0.02, 0.12, 0.25]

# The TSL input of --tsl-udp (named "udp"): display 6 feeds the 7th source, In 7.
TSL_INPUT = 'udp'
TSL_DISPLAY = 6
TSL_NAME = 'Router 7'

# A Videohub router of one connection: In 8 follows its destination 2, which
# carries its input 2.
ROUTER_NAME = 'hall'
ROUTER_SOURCE = 'In 8'
ROUTER_DUMP = (b'PROTOCOL PREAMBLE:\nVersion: 2.8\n\nVIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 3\n'
               b'Video outputs: 2\n\nINPUT LABELS:\n0 Cam A\n1 Cam B\n2 Cam C\n\nOUTPUT LABELS:\n0 MV 1\n1 MV 2\n\n'
               b'VIDEO OUTPUT ROUTING:\n0 0\n1 1\n\n')
ROUTER_TEXT = 'Cam B'

CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync',
                  '--no-proxy-server', '--window-size=1280,800']

START_TIMEOUT_S = 30
STEP_TIMEOUT_S = 20
WRITE_TIMEOUT_S = 90
STOP_TIMEOUT_S = 10


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def step(text):
    print(f'page_test: {text}', flush=True)


def die_with_parent():
    # The children get SIGTERM when the test itself is killed, whatever kills it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port(address, kind, start):
    for port in range(start, start + 100):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind((address, port))
                return port
            except OSError:
                continue
    raise Failure(f'no free port on {address} from {start}')


class VideohubPeer:
    """The router of ROUTER_DUMP on a thread of its own: it takes one connection, sends its dump, answers each
    PING with ACK, and closes the connection and its port when told to."""

    def __init__(self, address, port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(1)
        self.listener.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        connection = None
        while connection is None and not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
        if connection is None:
            return
        with connection:
            connection.sendall(ROUTER_DUMP)
            connection.settimeout(0.2)
            while not self.stopping.is_set():
                try:
                    data = connection.recv(4096)
                except socket.timeout:
                    continue
                if not data:
                    break
                if b'PING:' in data:
                    connection.sendall(b'ACK\n\n')

    def close(self):
        self.stopping.set()
        self.thread.join(STOP_TIMEOUT_S)
        self.listener.close()


def serve_framing_page(address, port, target):
    """A page of another origin, on a thread of its own, that puts `target` in a frame. Each connection
    has a thread of its own too: one the browser opens ahead and leaves idle would hold a server of one
    thread, and its shutdown, until the browser drops it a minute later."""
    page = f'<!doctype html><title>Another origin</title><iframe id="frame" src="{target}" width="800" height="500">' \
           '</iframe>'.encode()

    class FramingPage(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header('Content-Type', 'text/html; charset=utf-8')
            self.send_header('Content-Length', str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer((address, port), FramingPage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def tsl_packet(index, text):
    """A TSL 5.0 packet of one display message: screen 0, ASCII text."""
    raw = text.encode('ascii')
    body = bytes([0, 0]) + struct.pack('<H', 0) + struct.pack('<HHH', index, 0, len(raw)) + raw
    return struct.pack('<H', len(body)) + body


def udp_port_bound(address, port):
    """Whether some socket is bound to address:port (from /proc, so no datagram is sent)."""
    wanted = f'{socket.inet_aton(address)[::-1].hex().upper()}:{port:04X}'
    with open('/proc/net/udp') as table:
        return any(line.split()[1] == wanted for line in list(table)[1:])


def wait_until(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f'timed out after {timeout} s waiting for {what}')
        time.sleep(0.05)


def read_text(path):
    with open(path) as f:
        return f.read()


def prepare_image(path):
    """An erased chip holding an old name and an old page for SLOT."""
    image = bytearray(b'\xff') * IMAGE_SIZE
    name = NAME_REGION + NAME_RECORD * SLOT
    image[name:name + NAME_RECORD] = OLD_NAME.encode('latin-1').ljust(NAME_RECORD, b'\0')
    page = BITMAP_REGION + PAGE * SLOT
    image[page:page + PAGE] = OLD_PAGE
    with open(path, 'wb') as f:
        f.write(image)


class Processes:
    """Every process the test starts, stopped in reverse order whatever happens."""

    def __init__(self, logs):
        self.logs = logs
        self.running = []

    def start(self, name, command, stdin=subprocess.DEVNULL):
        log = open(os.path.join(self.logs, f'{name}.log'), 'wb')
        step(f'starting {name}: {shlex.join(command)}')
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=stdin,
                                   preexec_fn=die_with_parent)
        self.running.append((name, process, log))
        return process

    def stop(self, process):
        for entry in self.running:
            if entry[1] is process:
                self.running.remove(entry)
                self._stop(*entry)
                return process.returncode

    def _stop(self, name, process, log):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                print(f'page_test: {name} did not end on SIGTERM; killing it', flush=True)
                process.kill()
                process.wait()
        log.close()

    def stop_all(self):
        while self.running:
            self._stop(*self.running.pop())

    def dump_logs(self):
        for name in sorted(os.listdir(self.logs)):
            with open(os.path.join(self.logs, name), errors='replace') as f:
                text = f.read().strip()
            if text:
                print(f'--- {name}\n{text[-4000:]}', flush=True)


class Api:
    """The server's API, for what the test checks behind the page's back."""

    def __init__(self, base, token):
        self.base = base
        self.token = token
        # Straight to loopback: no proxy from the environment.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def get(self, path, token=True):
        request = urllib.request.Request(self.base + path)
        if token:
            request.add_header('Authorization', f'Bearer {self.token}')
        with self.opener.open(request, timeout=5) as answer:
            return json.loads(answer.read())

    def put(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method='PUT',
                                         headers={'Content-Type': 'application/json',
                                                  'Authorization': f'Bearer {self.token}'})
        with self.opener.open(request, timeout=5) as answer:
            return json.loads(answer.read())

    def healthy(self):
        """The device answers and the server has read its flash (/healthz also
        wants the flash to hold every label, which a new image does not)."""
        try:
            device = self.get('/api/v1/device')
            return device.get('connected') is True and device.get('flash') != 'unknown'
        except (OSError, ValueError):
            return False

    def device_connected(self):
        try:
            return self.get('/api/v1/device').get('connected')
        except (OSError, ValueError):
            return None

    def answer_headers(self, path, token=False):
        request = urllib.request.Request(self.base + path)
        if token:
            request.add_header('Authorization', f'Bearer {self.token}')
        try:
            with self.opener.open(request, timeout=5) as answer:
                return {name.lower(): value for name, value in answer.getheaders()}
        except urllib.error.HTTPError as error:
            return {name.lower(): value for name, value in error.headers.items()}

    def state_counts(self):
        counts = {'written': 0, 'pending': 0, 'unknown': 0}
        for label in self.get('/api/v1/labels')['labels']:
            counts[label['state']] += 1
        return counts


# The page's state as the tests read it, through the DOM and the canvas.
TILE_SCRIPT = '''
const tile = document.querySelector(`.tile[data-slot="${arguments[0]}"]`);
if (!tile) return null;
const canvas = tile.querySelector('canvas');
const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
return {text: tile.querySelector('.text').value, shown: tile.dataset.shown, state: tile.dataset.state,
        pixels: Array.from(pixels).join(',')};
'''

# Records the page's requests from now on, in window.requestsMade.
RECORD_REQUESTS_SCRIPT = '''
window.requestsMade = [];
const fetchBefore = window.fetch;
window.fetch = (resource, init) => {
    window.requestsMade.push(`${(init && init.method) || 'GET'} ${resource}`);
    return fetchBefore(resource, init);
};
'''

# Records what the page's Content-Security-Policy refuses, from the start of
# every document, in window.cspViolations.
CSP_RECORDER = '''
window.cspViolations = [];
document.addEventListener('securitypolicyviolation',
    (event) => window.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
'''

# The paths of the scripts the page loaded: its modules.
MODULES_SCRIPT = '''
return performance.getEntriesByType('resource').map((entry) => new URL(entry.name))
    .filter((url) => url.origin === location.origin && url.pathname.endsWith('.js')).map((url) => url.pathname);
'''

# The count beside Write, as the page keeps it.
COUNTS_SCRIPT = '''
const pending = document.getElementById('pending');
return {written: Number(pending.dataset.written || 0), pending: Number(pending.dataset.pending || 0),
        unknown: Number(pending.dataset.unknown || 0), text: pending.textContent};
'''

# How the pending mark and a written tile look.
MARK_SCRIPT = '''
const style = (tile) => tile && getComputedStyle(tile);
const pending = style(document.querySelector(`.tile[data-slot="${arguments[0]}"]`));
const written = style(document.querySelector('.tile[data-state="written"]'));
const badge = getComputedStyle(document.querySelector(`.tile[data-slot="${arguments[0]}"]`), '::after');
return {edge: parseFloat(pending.borderLeftWidth), background: pending.backgroundColor,
        writtenBackground: written ? written.backgroundColor : null, badge: badge.content};
'''

# The mark of the TSL input and display that named a tile's label.
FEED_SCRIPT = '''
const tile = document.querySelector(`.tile[data-slot="${arguments[0]}"]`);
const mark = tile.querySelector('.feed');
return {shown: !mark.hidden && mark.offsetParent !== null, text: mark.textContent, title: mark.title,
        ended: mark.classList.contains('ended'), tileTitle: tile.title};
'''

# The routers' lines of the bar.
ROUTERS_SCRIPT = '''
return [...document.querySelectorAll('#router-list .tsl-input')].map((line) => ({name: line.dataset.router,
    text: line.textContent, dot: line.querySelector('.state-dot').className}));
'''

# The TSL bar: one line per input.
TSL_SCRIPT = '''
return [...document.querySelectorAll('#tsl-inputs .tsl-input')].map((line) => ({name: line.dataset.input,
    text: line.textContent, dot: line.querySelector('.state-dot').className, title: line.title}));
'''

# The tiles left by the search box.
VISIBLE_TILES_SCRIPT = '''
return [...document.querySelectorAll('.tile')].filter((tile) => tile.offsetParent !== null)
    .map((tile) => Number(tile.dataset.slot));
'''

# The page at a phone's size, scrolled down into the labels.
PHONE_SCRIPT = '''
window.scrollTo(0, 0);
const width = document.documentElement.clientWidth;
const boards = [...document.querySelectorAll('fieldset.board')].map((box) => box.getBoundingClientRect().right);
const tiles = [...document.querySelectorAll('.tile')].map((tile) => tile.getBoundingClientRect().right);
window.scrollTo(0, 4000);
const top = document.querySelector('.top').getBoundingClientRect();
const shown = Math.max(0, Math.min(top.bottom, window.innerHeight) - Math.max(top.top, 0));
window.scrollTo(0, 0);
return {width, scrollWidth: document.documentElement.scrollWidth, widestBoard: Math.max(...boards),
        widestTile: Math.max(...tiles), topShown: shown, height: window.innerHeight};
'''

# The page at a phone's size, at its top: where the first label is, and
# whether the fold of the tool bars is open.
PHONE_TOP_SCRIPT = '''
window.scrollTo(0, 0);
const tile = document.querySelector('.tile').getBoundingClientRect();
return {tileTop: tile.top, tileBottom: tile.bottom, height: window.innerHeight,
        width: document.documentElement.clientWidth, scrollWidth: document.documentElement.scrollWidth,
        expanded: document.getElementById('tools-toggle').getAttribute('aria-expanded')};
'''

# What a phone folds behind Tools: the device and write, style, files,
# pictures, memory (undo, shows, history, audit, backup), who is signed in.
FOLDED_ON_PHONE = ['write', 'read', 'pending', 'style-font', 'style-size', 'import', 'export', 'show-preview',
                   'undo', 'open-shows', 'open-history', 'open-audit', 'backup', 'signed-in', 'device-link', 'tsl']
# What it keeps in view: the device's state, the fold's control and Find.
KEPT_ON_PHONE = ['device-state', 'tools-toggle', 'search']

# The picture dialog once its picture has loaded.
PICTURE_SCRIPT = '''
const dialog = document.getElementById('picture-dialog');
const image = document.getElementById('picture-image');
return {open: dialog.open, loaded: !image.hidden && image.complete && image.naturalWidth > 0,
        width: image.naturalWidth, state: document.getElementById('picture-state').textContent};
'''

WRITE_SCRIPT = '''
const progress = document.getElementById('write-progress');
return {value: progress.value, max: progress.max, status: document.getElementById('write-status').textContent,
        disabled: document.getElementById('write').disabled};
'''


class Page:
    def __init__(self, name, driver, screenshots):
        self.name = name
        self.driver = driver
        self.screenshots = screenshots

    def tile(self, slot=SLOT):
        return self.driver.execute_script(TILE_SCRIPT, slot)

    def tile_count(self):
        return self.driver.execute_script('return document.querySelectorAll(".tile").length')

    def text(self, element_id):
        return self.driver.execute_script('return document.getElementById(arguments[0]).textContent', element_id)

    def shown(self, element_id):
        return self.driver.execute_script('return !document.getElementById(arguments[0]).hidden', element_id)

    def token_dialog_open(self):
        return self.driver.execute_script('return document.getElementById("token-dialog").open')

    def token_problem(self):
        return self.driver.execute_script(
            'const p = document.getElementById("token-problem"); return p.hidden ? "" : p.textContent')

    def enter_token(self, token):
        field = self.driver.find_element(By.ID, 'token-input')
        field.send_keys(token)
        field.send_keys(Keys.ENTER)

    def click(self, element_id):
        """Clicks an element as the operator does: in the middle of the view, not under the sticky top."""
        element = self.driver.find_element(By.ID, element_id)
        self.driver.execute_script('arguments[0].scrollIntoView({block: "center"})', element)
        element.click()
        return element

    def counts(self):
        return self.driver.execute_script(COUNTS_SCRIPT)

    def wait_counts_match(self, api, what):
        """The page counts what the API's states count, and says "all written" only when all are."""
        def same():
            wanted = api.state_counts()
            shown = self.counts()
            return (wanted, shown) if {k: shown[k] for k in wanted} == wanted else None
        wanted, shown = wait_until(f'{self.name}: the count {what} as the API has it', same, STEP_TIMEOUT_S)
        written_all = wanted['written'] == 99
        check(('all written' in shown['text']) == written_all,
              f'{self.name}: the count says {shown["text"]!r} while the API has {wanted}')
        if wanted['unknown']:
            check(f'{wanted["unknown"]} not read' in shown['text'],
                  f'{self.name}: the count says {shown["text"]!r} while the API has {wanted}')
        return wanted

    def press_ctrl_s(self):
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys('s').key_up(Keys.CONTROL).perform()

    def displayed(self, ids):
        """The ids of `ids` whose elements are displayed."""
        return [i for i in ids if self.driver.find_element(By.ID, i).is_displayed()]

    def csp_violations(self):
        return self.driver.execute_script('return window.cspViolations || ["no recorder"]')

    def wait_loaded(self):
        wait_until(f'{self.name}: the 99 tiles', lambda: self.tile_count() == 99, STEP_TIMEOUT_S)
        wait_until(f'{self.name}: the labels drawn', lambda: (self.tile() or {}).get('state'), STEP_TIMEOUT_S)

    def shot(self, name):
        if self.screenshots:
            self.driver.save_screenshot(os.path.join(self.screenshots, f'{self.name}-{name}.png'))


def open_browser(options, processes, name, profile):
    """Starts Chromium as one of the test's processes (so it ends with the test,
    however the test ends) and attaches the driver to it."""
    browser = processes.start(name, [options.chromium, *CHROMIUM_FLAGS, f'--user-data-dir={profile}',
                           f'--remote-debugging-address={SERVER_ADDRESS}', '--remote-debugging-port=0',
                           'about:blank'])
    # Chromium writes the port it took into the profile.
    active_port = os.path.join(profile, 'DevToolsActivePort')
    port = wait_until(f'{name}: its debugging port',
                      lambda: os.path.exists(active_port) and read_text(active_port).split('\n')[0].strip(),
                      START_TIMEOUT_S)
    chrome = Options()
    chrome.debugger_address = f'{SERVER_ADDRESS}:{port}'
    service = Service(executable_path=options.chromedriver, popen_kw={'preexec_fn': die_with_parent})
    driver = webdriver.Chrome(service=service, options=chrome)
    driver.browser = browser
    # The page's viewport itself is 1280 x 800, whatever the window around it takes.
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False})
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': CSP_RECORDER})
    return driver


def start_server(options, processes, config, arguments):
    """Starts the server with `arguments` and the configuration directory `config` (its state there too);
    answers the process and the access token it wrote."""
    server = processes.start('server', shlex.split(options.server) + arguments + [
        '--config-dir', config, '--state-dir', config])
    token_file = os.path.join(config, 'server-token')
    wait_until('the token file', lambda: server.poll() is not None or os.path.exists(token_file), START_TIMEOUT_S)
    check(server.poll() is None, 'the server ended at its start')
    return server, wait_until('the token', lambda: read_text(token_file).strip(), START_TIMEOUT_S)


def run(options, work):

    config = os.path.join(work, 'config')
    logs = os.path.join(work, 'logs')
    os.makedirs(config)
    os.makedirs(logs)
    # As the package writes it: no address, so nothing is sent until the
    # page sets the simulator's.
    with open(os.path.join(config, 'itf_ip.ini'), 'w') as f:
        f.write('; The device address: section [IP Address], key Addr\n')
    image = os.path.join(work, 'flash.bin')
    prepare_image(image)

    processes = Processes(logs)
    drivers = []
    try:
        device_port = free_port(DEVICE_ADDRESS, socket.SOCK_DGRAM, FIRST_PORT)
        server_port = free_port(SERVER_ADDRESS, socket.SOCK_STREAM, max(FIRST_PORT + 1, device_port + 1))
        tsl_port = free_port(SERVER_ADDRESS, socket.SOCK_DGRAM, FIRST_PORT + 12)
        router_port = free_port(SERVER_ADDRESS, socket.SOCK_STREAM, FIRST_PORT + 14)
        router = VideohubPeer(SERVER_ADDRESS, router_port)
        with open(os.path.join(config, 'server.ini'), 'w') as f:
            f.write(f'[Router {ROUTER_NAME}]\nProtocol = videohub\nHost = {SERVER_ADDRESS}\nPort = {router_port}\n')
        with open(os.path.join(config, 'follow.csv'), 'w') as f:
            f.write(f'slot,router,destination\n{ROUTER_SOURCE},{ROUTER_NAME},2\n')
        device = processes.start('device', [
            options.device_program, '--address', DEVICE_ADDRESS, '--port', str(device_port),
            '--erase-busy-ms', '0', '--program-busy-ms', '0', '--image', image])
        wait_until('the device simulator', lambda: device.poll() is not None or udp_port_bound(DEVICE_ADDRESS, device_port),
                   START_TIMEOUT_S)
        check(device.poll() is None, 'the device simulator ended at its start')

        server, token = start_server(options, processes, config, [
            '--port', str(device_port), '--tsl-udp', str(tsl_port), '--listen', f'{SERVER_ADDRESS}:{server_port}'])
        base = f'http://{SERVER_ADDRESS}:{server_port}'
        api = Api(base, token)
        wait_until('the server serving', lambda: api.get('/api/v1/device').get('configured') is False,
                   START_TIMEOUT_S)

        step('session 1: the token through the form')
        drivers.append(open_browser(options, processes, 'browser1', os.path.join(work, 'profile1')))
        one = Page('session1', drivers[-1], options.screenshots)
        one.driver.get(base + '/')
        wait_until('session 1: the token dialog', one.token_dialog_open, STEP_TIMEOUT_S)
        one.shot('token')
        one.enter_token(token)
        one.wait_loaded()
        check(not one.token_dialog_open(), 'session 1: the token dialog is still open')
        check(one.displayed(['switcher-tabs', 'overview']) == [],
              'session 1: a server of one switcher shows the chooser or the overview')

        step('session 1: no device configured; the form sets its address')
        wait_until('session 1: "No device configured"', lambda: one.text('device-state') == 'No device configured',
                   STEP_TIMEOUT_S)
        check(one.shown('device-address'), 'session 1: the form of the device address is hidden')
        one.shot('no-device')
        one.click('device-address-ip').send_keys(DEVICE_ADDRESS)
        one.click('device-address-port').send_keys(Keys.CONTROL, 'a', str(device_port), Keys.ENTER)
        wait_until('the server, connected to the device', api.healthy, START_TIMEOUT_S)
        wait_until('session 1: the form hidden', lambda: not one.shown('device-address'), STEP_TIMEOUT_S)
        with open(os.path.join(config, 'itf_ip.ini')) as f:
            check(f'Addr={DEVICE_ADDRESS}' in f.read(), 'itf_ip.ini does not hold the address set')
        check(one.driver.execute_script('return document.querySelectorAll("fieldset.board").length') == 9,
              'session 1: the input boards are not 9 groups')
        check(one.driver.execute_script('return document.documentElement.scrollWidth <= window.innerWidth'),
              'session 1: the page scrolls sideways at 1280 x 800')
        one.shot('loaded')

        step('every answer forbids framing; the page keeps to its Content-Security-Policy')
        for path, with_token in (('/', False), ('/app.js', False), ('/api/v1/labels', True), ('/api/v1/labels', False)):
            head = api.answer_headers(path, with_token)
            check(head.get('x-frame-options') == 'DENY', f'{path}: X-Frame-Options is {head.get("x-frame-options")!r}')
            policy = head.get('content-security-policy', '')
            check("frame-ancestors 'none'" in policy, f'{path}: Content-Security-Policy is {policy!r}')
        check(one.csp_violations() == [], f'session 1: the policy refused {one.csp_violations()}')

        step('session 1: every module the page loaded is served as JavaScript, with those headers')
        modules = one.driver.execute_script(MODULES_SCRIPT)
        check('/app.js' in modules and len(modules) > 1, f'session 1: the page loaded these modules: {modules}')
        for path in modules:
            head = api.answer_headers(path)
            check(head.get('content-type') == 'text/javascript; charset=utf-8' and
                  head.get('x-content-type-options') == 'nosniff' and "script-src 'self'" in
                  head.get('content-security-policy', ''), f'{path}: served with {head}')

        step("session 1: the count beside Write is the API's; the flash's banner is the device's")
        one.wait_counts_match(api, 'at the start')
        flash = api.get('/api/v1/device').get('flash')
        banner = one.driver.execute_script('return !document.getElementById("flash-banner").hidden')
        check(banner == (flash == 'incomplete'), f'session 1: the banner is {"shown" if banner else "hidden"} '
                                                 f'while the device says the flash is {flash!r}')
        insecure = one.driver.execute_script('return !document.getElementById("insecure-banner").hidden')
        check(insecure == bool(api.get('/api/v1/device').get('insecure')),
              f'session 1: the warning of a token in clear is {"shown" if insecure else "hidden"} on {SERVER_ADDRESS}')

        step('session 1: the TSL bar shows its input; the label a text of it named carries its mark')
        check(one.shown('tsl-bar'), 'session 1: the TSL bar is hidden while the server has an input')
        bar = one.driver.execute_script(TSL_SCRIPT)
        check([line['name'] for line in bar] == [TSL_INPUT] and 'no packet yet' in bar[0]['text'] and
              f'UDP 127.0.0.1:{tsl_port}' in bar[0]['text'], f'session 1: the TSL bar before a packet: {bar}')
        fed = api.get('/api/v1/labels')['labels'][TSL_DISPLAY]['slot']
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(tsl_packet(TSL_DISPLAY, TSL_NAME), (SERVER_ADDRESS, tsl_port))
        wait_until('session 1: the label named by TSL', lambda: one.tile(fed)['shown'] == TSL_NAME, STEP_TIMEOUT_S)
        mark = one.driver.execute_script(FEED_SCRIPT, fed)
        check(mark['shown'] and mark['text'] == f'{TSL_INPUT} · display {TSL_DISPLAY}' and not mark['ended'] and
              f'Named by TSL input {TSL_INPUT}, display {TSL_DISPLAY}, screen 0 since ' in mark['title'] and
              f'named by TSL input {TSL_INPUT}' in mark['tileTitle'], f'session 1: the mark of the fed label: {mark}')
        check(not one.driver.execute_script(FEED_SCRIPT, SLOT)['shown'], 'session 1: a label no input named has a mark')
        bar = wait_until('session 1: the TSL bar after the packet', lambda: (lambda b: b if b and 'last packet' in b[0][
            'text'] else None)(one.driver.execute_script(TSL_SCRIPT)), STEP_TIMEOUT_S)
        check(re.search(r'last packet \d\d:\d\d:\d\d · 1 text, 0 repeats · no drops', bar[0]['text']) and
              'framing auto' in bar[0]['title'], f'session 1: the TSL bar after the packet: {bar}')
        one.shot('tsl')
        api.put(f'/api/v1/labels/{fed}', {'text': 'Hand'})
        mark = wait_until('session 1: the mark of a feed ended by an edit', lambda: (lambda m: m if m['ended'] else None)(
            one.driver.execute_script(FEED_SCRIPT, fed)), STEP_TIMEOUT_S)
        check(mark['shown'] and mark['text'] == f'was {TSL_INPUT} · display {TSL_DISPLAY}' and
              'then edited through the API' in mark['title'], f'session 1: the mark of the ended feed: {mark}')
        one.shot('tsl-ended')

        step('session 1: the label that follows the router: its mark, no typing, the router connected then lost')
        routed = next(label['slot'] for label in api.get('/api/v1/labels')['labels']
                      if label['source'] == ROUTER_SOURCE)
        wait_until('session 1: the label named by the router', lambda: one.tile(routed)['shown'] == ROUTER_TEXT,
                   STEP_TIMEOUT_S)
        mark = one.driver.execute_script(FEED_SCRIPT, routed)
        check(mark['shown'] and mark['text'] == f'{ROUTER_NAME} · dest 2' and
              f'Follows router {ROUTER_NAME}, destination 2: shows input 2 since ' in mark['title'] and
              f'follows router {ROUTER_NAME}, destination 2' in mark['tileTitle'],
              f'session 1: the mark of the following label: {mark}')
        check(one.driver.find_element(By.ID, f'text-{routed}').get_attribute('readonly') is not None,
              'session 1: the text of a following label may be typed into')
        bar = wait_until('session 1: the router connected in the bar', lambda: (lambda b: b if b and 'connected since'
                         in b[0]['text'] else None)(one.driver.execute_script(ROUTERS_SCRIPT)), STEP_TIMEOUT_S)
        check(one.shown('routers') and bar[0]['name'] == ROUTER_NAME and 'good' in bar[0]['dot'],
              f'session 1: the router in the bar: {bar}')
        router.close()
        bar = wait_until('session 1: the router lost in the bar', lambda: (lambda b: b if b and 'lost since' in b[0][
            'text'] else None)(one.driver.execute_script(ROUTERS_SCRIPT)), STEP_TIMEOUT_S)
        check('bad' in bar[0]['dot'] and 'its labels keep their names' in bar[0]['text'],
              f'session 1: the lost router in the bar: {bar}')
        check(one.tile(routed)['shown'] == ROUTER_TEXT, 'session 1: a lost router\'s label lost its name')
        one.shot('router-lost')

        step('session 2: a wrong token in the address is asked again, the right one is taken')
        drivers.append(open_browser(options, processes, 'browser2', os.path.join(work, 'profile2')))
        two = Page('session2', drivers[-1], options.screenshots)
        two.driver.get(base + '/#token=0123')
        wait_until('session 2: the token asked again', lambda: two.token_dialog_open() and two.token_problem(),
                   STEP_TIMEOUT_S)
        check('#' not in two.driver.current_url, f'session 2: the token stays in the address: {two.driver.current_url}')
        two.driver.get('about:blank')  # a new document, not a jump within the page
        two.driver.get(f'{base}/#token={token}')
        two.wait_loaded()
        check(not two.token_dialog_open(), 'session 2: the token dialog is open')
        check(two.driver.current_url == base + '/', f'session 2: the address is {two.driver.current_url}')

        step('session 1: a name goes to the server once it is complete, never a half-typed one')
        before = one.tile()
        before_two = two.tile()
        field = one.click(f'text-{SLOT}')
        one.driver.execute_script(RECORD_REQUESTS_SCRIPT)
        field.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        # Key by key, with pauses longer than any the page might wait for.
        for count, key in enumerate(NEW_NAME, 1):
            field.send_keys(key)
            typed = one.tile()['text']
            check(typed == NEW_NAME[:count], f'session 1: after typing {NEW_NAME[:count]!r} the field holds {typed!r}')
            time.sleep(TYPING_PAUSES_S[count % len(TYPING_PAUSES_S)])
        time.sleep(0.5)
        requests = one.driver.execute_script('return window.requestsMade')
        check(not any(r.startswith('PUT') for r in requests), f'session 1: a name was sent while typing: {requests}')
        held = api.get(f'/api/v1/labels/{SLOT}')['text']
        check(held == before['shown'], f'session 1: the server holds {held!r} while the name is typed')
        check(one.tile()['pixels'] == before['pixels'], 'session 1: the picture changed before the name was sent')
        field.send_keys(Keys.ENTER)
        after = wait_until('session 1: the label drawn with the new text',
                           lambda: (lambda t: t if t['shown'] == NEW_NAME else None)(one.tile()), STEP_TIMEOUT_S)
        puts = [r for r in one.driver.execute_script('return window.requestsMade') if r.startswith('PUT')]
        check(puts == [f'PUT /api/v1/labels/{SLOT}'], f'session 1: the name was sent as {puts}')
        held = api.get(f'/api/v1/labels/{SLOT}')['text']
        check(held == NEW_NAME, f'session 1: the server holds {held!r}')
        check(after['pixels'] != before['pixels'], 'session 1: the picture did not change')
        check(after['text'] == NEW_NAME, f'session 1: the text field holds {after["text"]!r}')
        check(after['state'] == 'pending', f'session 1: the edited label is {after["state"]}, not pending')
        mark = one.driver.execute_script(MARK_SCRIPT, SLOT)
        check(mark['edge'] >= 8 and mark['badge'] not in ('none', 'normal', '') and
              mark['background'] != 'rgb(255, 255, 255)', f'session 1: the pending mark is faint: {mark}')
        one.wait_counts_match(api, 'after the edit')
        time.sleep(0.5)
        requests = one.driver.execute_script('return window.requestsMade')
        check(not any(r.startswith('POST /api/v1/write') for r in requests),
              f'session 1: Enter in a text field asked for a write: {requests}')
        one.shot('typed')

        step('session 2: the edit arrives without a reload')
        seen = wait_until('session 2: the edit of session 1',
                          lambda: (lambda t: t if t['text'] == NEW_NAME and t['shown'] == NEW_NAME else None)(two.tile()),
                          STEP_TIMEOUT_S)
        check(seen['pixels'] == after['pixels'], 'session 2 draws the label otherwise than session 1')
        check(seen['pixels'] != before_two['pixels'], 'session 2: the picture did not change')

        step('session 1: the search box keeps the tiles that match')
        search = one.click('search')
        search.send_keys(NEW_NAME)
        wait_until('session 1: only the tile with the new name',
                   lambda: one.driver.execute_script(VISIBLE_TILES_SCRIPT) == [SLOT], STEP_TIMEOUT_S)
        search.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        search.send_keys('input board 2')
        board = sorted(label['slot'] for label in api.get('/api/v1/labels')['labels']
                       if 'input board 2' in f'{label["source"]}\n{label["text"]}'.lower())
        check(len(board) >= 2, f'the API has no board 2: {board}')
        wait_until('session 1: the tiles of input board 2',
                   lambda: sorted(one.driver.execute_script(VISIBLE_TILES_SCRIPT)) == board, STEP_TIMEOUT_S)
        one.shot('search')
        search.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        wait_until('session 1: every tile again', lambda: len(one.driver.execute_script(VISIBLE_TILES_SCRIPT)) == 99,
                   STEP_TIMEOUT_S)

        step('session 1: Ctrl+S writes, and the progress runs to the end')
        wait_until('session 1: Write enabled', lambda: not one.driver.execute_script(WRITE_SCRIPT)['disabled'],
                   STEP_TIMEOUT_S)
        one.click(f'text-{SLOT}')
        one.driver.execute_script(RECORD_REQUESTS_SCRIPT)
        one.press_ctrl_s()
        seen_progress = []

        def written():
            state = one.driver.execute_script(WRITE_SCRIPT)
            seen_progress.append(state['value'])
            return state if state['status'].startswith(('Written', 'Write failed')) else None
        end = wait_until('session 1: the end of the write', written, WRITE_TIMEOUT_S)
        one.shot('written')
        check(end['status'].startswith('Written'), f'session 1: {end["status"]}')
        check(end['value'] == end['max'], f'session 1: the progress ended at {end["value"]} of {end["max"]}')
        check(seen_progress == sorted(seen_progress), f'session 1: the progress went back: {seen_progress}')
        wait_until('session 1: the label written', lambda: one.tile()['state'] == 'written', STEP_TIMEOUT_S)
        check('POST /api/v1/write' in one.driver.execute_script('return window.requestsMade'),
              'session 1: Ctrl+S did not ask for the write')
        wait_until('session 2: the end of the write',
                   lambda: two.driver.execute_script(WRITE_SCRIPT)['status'].startswith('Written'), STEP_TIMEOUT_S)
        one.wait_counts_match(api, 'after the write')
        # A ledger of minutes: what it counted, and no life projected from it.
        wear = wait_until('session 1: the flash line after the write',
                          lambda: (lambda t: t if 'erases' in t else None)(one.text('device-flash')), STEP_TIMEOUT_S)
        check('no life projected before a day is counted' in wear and 'years left' not in wear,
              f'session 1: the flash line projects from minutes: {wear!r}')

        step('session 1: "Every label" asks first; Cancel writes nothing, the confirmation writes')
        one.driver.find_element(By.CSS_SELECTOR, 'input[name="write-mode"][value="full"]').click()
        one.driver.execute_script(RECORD_REQUESTS_SCRIPT)
        one.click('write')
        wait_until('session 1: the question', lambda: one.driver.execute_script(
            'return document.getElementById("full-write-dialog").open'), STEP_TIMEOUT_S)
        one.shot('full-write')
        one.click('full-write-cancel')
        time.sleep(0.5)
        check(not one.driver.execute_script('return document.getElementById("full-write-dialog").open'),
              'session 1: the question stays after Cancel')
        check(not any(r.startswith('POST /api/v1/write') for r in one.driver.execute_script('return window.requestsMade')),
              'session 1: Cancel wrote')
        one.click('write')
        wait_until('session 1: the question again', lambda: one.driver.execute_script(
            'return document.getElementById("full-write-dialog").open'), STEP_TIMEOUT_S)
        one.click('full-write-confirm')
        wait_until('session 1: the full write asked for', lambda: any(
            r.startswith('POST /api/v1/write') for r in one.driver.execute_script('return window.requestsMade')),
            STEP_TIMEOUT_S)
        full = wait_until('the end of the full write', lambda: (lambda w: w if w['mode'] == 'full' and w['state'] in (
            'done', 'failed') else None)(api.get('/api/v1/write')), WRITE_TIMEOUT_S)
        check(full['state'] == 'done', f'the full write: {full}')
        one.driver.find_element(By.CSS_SELECTOR, 'input[name="write-mode"][value="changed"]').click()

        step('session 1: the pictures of the labels and of the flash')
        for button, what in (('show-preview', 'labels'), ('show-snapshot', 'flash')):
            wait_until(f'session 1: {button} enabled',
                       lambda: one.driver.execute_script(f'return !document.getElementById("{button}").disabled'),
                       STEP_TIMEOUT_S)
            one.click(button)
            picture = wait_until(f'session 1: the picture of the {what}',
                                 lambda: (lambda p: p if p['loaded'] else None)(one.driver.execute_script(PICTURE_SCRIPT)),
                                 WRITE_TIMEOUT_S)
            check(picture['width'] >= 256, f'session 1: the picture of the {what} is {picture}')
            one.shot(f'picture-{what}')
            one.click('picture-close')
            wait_until(f'session 1: the picture of the {what} closed',
                       lambda: not one.driver.execute_script(PICTURE_SCRIPT)['open'], STEP_TIMEOUT_S)

        step('session 2: the page on a phone, 390 x 844')
        check(two.csp_violations() == [], f'session 2: the policy refused {two.csp_violations()}')
        two.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                   {'width': 390, 'height': 844, 'deviceScaleFactor': 1, 'mobile': True})
        phone = wait_until('session 2: the page at 390 pixels',
                           lambda: (lambda p: p if p['width'] == 390 else None)(two.driver.execute_script(PHONE_SCRIPT)),
                           STEP_TIMEOUT_S)
        two.shot('phone')
        check(phone['scrollWidth'] <= phone['width'], f'session 2: the phone scrolls sideways: {phone}')
        check(phone['widestBoard'] <= phone['width'] and phone['widestTile'] <= phone['width'],
              f'session 2: a board or a tile is cut off on the phone: {phone}')
        check(phone['topShown'] <= phone['height'] / 4, f'session 2: the top covers the labels on the phone: {phone}')

        step('session 2: on the phone the labels come first, the tool bars folded behind Tools')
        top = two.driver.execute_script(PHONE_TOP_SCRIPT)
        check(top['expanded'] == 'false', f'session 2: the tools are not folded at the start: {top}')
        check(0 <= top['tileTop'] and top['tileBottom'] <= top['height'] / 3,
              f'session 2: the first label is not in the first third of the phone\'s screen: {top}')
        check(two.displayed(FOLDED_ON_PHONE) == [], f'session 2: folded, the phone shows {two.displayed(FOLDED_ON_PHONE)}')
        check(two.displayed(KEPT_ON_PHONE) == KEPT_ON_PHONE,
              f'session 2: folded, the phone shows only {two.displayed(KEPT_ON_PHONE)} of {KEPT_ON_PHONE}')
        two.click('tools-toggle')
        opened = wait_until('session 2: the tools unfolded',
                            lambda: (lambda t: t if t['expanded'] == 'true' else None)(
                                two.driver.execute_script(PHONE_TOP_SCRIPT)), STEP_TIMEOUT_S)
        two.shot('phone-tools')
        check(two.displayed(FOLDED_ON_PHONE) == FOLDED_ON_PHONE,
              f'session 2: unfolded, the phone shows only {two.displayed(FOLDED_ON_PHONE)}')
        check(opened['scrollWidth'] <= opened['width'], f'session 2: the tools make the phone scroll sideways: {opened}')
        check(opened['tileTop'] > top['tileTop'], f'session 2: the tools did not come before the labels: {opened}')
        two.click('tools-toggle')
        wait_until('session 2: the tools folded again', lambda: two.displayed(FOLDED_ON_PHONE) == [], STEP_TIMEOUT_S)
        two.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                   {'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False})
        wait_until('session 2: every tool bar at 1280 pixels, folded or not',
                   lambda: two.displayed(FOLDED_ON_PHONE) == FOLDED_ON_PHONE, STEP_TIMEOUT_S)
        check(two.displayed(['tools-toggle']) == [], 'session 2: the fold of the tools is shown at 1280 pixels')

        step('session 2: a page of another origin cannot frame this one')
        framing = serve_framing_page(OTHER_ORIGIN_ADDRESS, free_port(OTHER_ORIGIN_ADDRESS, socket.SOCK_STREAM,
                                                                     FIRST_PORT + 10), base + '/')
        try:
            two.driver.get(f'http://{OTHER_ORIGIN_ADDRESS}:{framing.server_port}/')

            def framed():
                two.driver.switch_to.frame('frame')
                try:
                    return two.driver.execute_script(
                        'return location.href === "about:blank" ? null : '
                        '{address: location.href, page: document.getElementById("token-dialog") !== null}')
                finally:
                    two.driver.switch_to.default_content()
            inside = wait_until('session 2: the frame loaded or refused', framed, STEP_TIMEOUT_S)
            check(not inside['page'], f'session 2: the page was shown inside a frame: {inside}')
        finally:
            framing.shutdown()
            framing.server_close()

        step("session 2: a viewer's token shows the labels, its name and role, and no control it may not use")
        added = subprocess.run(shlex.split(options.server) + ['token', 'add', 'wall', '--role', 'viewer',
                                                              '--config-dir', config],
                               capture_output=True, text=True, timeout=STEP_TIMEOUT_S)
        check(added.returncode == 0, f'token add: {added.stderr}')
        two.driver.get('about:blank')
        two.driver.get(f'{base}/#token={added.stdout.strip()}')
        two.wait_loaded()
        wait_until('session 2: signed in as the viewer', lambda: two.text('signed-in') == 'Signed in as wall (viewer)',
                   STEP_TIMEOUT_S)
        two.shot('viewer')
        check(one.text('signed-in') == 'Signed in as admin (admin)', f'session 1 says {one.text("signed-in")!r}')
        controls = ['write', 'read', 'style-font', 'style-size', 'import', f'colour-{SLOT}']
        shown = {name: page.driver.find_element(By.ID, name).is_displayed() for page, name in
                 [(two, c) for c in controls] + [(two, 'export'), (two, f'text-{SLOT}')]}
        check(not any(shown[c] for c in controls) and shown['export'] and shown[f'text-{SLOT}'],
              f'session 2: what the viewer sees: {shown}')
        check(two.driver.find_element(By.ID, f'text-{SLOT}').get_attribute('readonly') is not None,
              'session 2: the viewer may type into a label')
        check(all(one.driver.find_element(By.ID, c).is_displayed() for c in controls),
              'session 1: the admin misses a control')

        step('the device goes away: the count follows the API, and an edit made meanwhile is counted')
        device_command = device.args
        processes.stop(device)
        wait_until('the server to miss the device', lambda: api.device_connected() is False, STEP_TIMEOUT_S)
        silent = re.compile(rf'Link: not answering at {re.escape(DEVICE_ADDRESS)}:{device_port} since '
                            r'\d\d:\d\d:\d\d \(\d+ writes? failed\)')
        link = wait_until('session 1: the link line says the device does not answer',
                          lambda: (lambda t: t if silent.fullmatch(t) else None)(one.text('device-link')),
                          STEP_TIMEOUT_S)
        check(link, f'session 1: the link line is {one.text("device-link")!r}')
        field = one.click('text-0')
        field.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        field.send_keys('Edited offline', Keys.ENTER)
        wait_until('the offline edit at the server',
                   lambda: api.get('/api/v1/labels/0')['text'] == 'Edited offline', STEP_TIMEOUT_S)
        away = one.wait_counts_match(api, 'with the device away')
        one.shot('device-away')
        check(away['written'] < 99, f'the API counts the offline edit as written: {away}')

        step('the device comes back: the count follows the API again')
        device = processes.start('device-again', device_command)
        wait_until('the server to find the device again', lambda: api.device_connected() is True, START_TIMEOUT_S)
        one.wait_counts_match(api, 'with the device back')
        check(one.csp_violations() == [], f'session 1: the policy refused {one.csp_violations()}')

        for driver in drivers:
            driver.quit()  # the driver lets go; the browser ends with SIGTERM
            processes.stop(driver.browser)
        drivers.clear()
        processes.stop(server)
        step('the device saves its image on SIGTERM')
        check(processes.stop(device) == 0, 'the device simulator did not end cleanly')
        with open(image, 'rb') as f:
            flash = f.read()
        name = flash[NAME_REGION + NAME_RECORD * SLOT:][:NAME_RECORD]
        check(name.split(b'\0')[0] == NEW_NAME.encode('latin-1'), f'the name record of slot {SLOT} is {name!r}')
        page = flash[BITMAP_REGION + PAGE * SLOT:][:PAGE]
        check(page != OLD_PAGE, f'the page of slot {SLOT} is still the old one')
        check(page != b'\xff' * PAGE, f'the page of slot {SLOT} is erased')
    except BaseException:
        report_failure(drivers, processes, options.screenshots, 'session')
        raise
    finally:
        quit_all(drivers, processes)


def report_failure(drivers, processes, screenshots, name):
    """A failed run: a picture of each browser, every process stopped, and their logs."""
    for number, driver in enumerate(drivers, 1):
        try:
            if screenshots:
                driver.save_screenshot(os.path.join(screenshots, f'failure-{name}{number}.png'))
        except Exception:
            pass
    processes.stop_all()
    processes.dump_logs()


def quit_all(drivers, processes):
    for driver in drivers:
        try:
            driver.quit()
        except Exception:
            pass
    drivers.clear()
    processes.stop_all()


def main(run=run, description=__doc__):
    """Runs `run(options, work)` in a temporary directory, with the options of these tests."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--server', required=True, help='command line of panelmark-server (or a stand-in)')
    parser.add_argument('--device-program', required=True, help='path of panelmark-device')
    parser.add_argument('--chromium', default=shutil.which('chromium') or shutil.which('chromium-browser'))
    parser.add_argument('--chromedriver', default=shutil.which('chromedriver'))
    parser.add_argument('--screenshots', help='directory for screenshots of the page at 1280 x 800')
    parser.add_argument('--keep', action='store_true', help='keep the temporary directory')
    options = parser.parse_args()

    missing = [name for name, path in (('chromium', options.chromium), ('chromedriver', options.chromedriver))
               if not path or not os.access(path, os.X_OK)]
    if webdriver is None:
        missing.append("Python's selenium")
    if missing:
        print(f'page_test: SKIP: {" and ".join(missing)} not found', flush=True)
        return SKIP

    # A stop by signal runs the cleanup as an exception does.
    def stop(number, frame):
        raise SystemExit(f'page_test: stopped by signal {number}')
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop)

    if options.screenshots:
        os.makedirs(options.screenshots, exist_ok=True)
    work = tempfile.mkdtemp(prefix='panelmark-page-')
    try:
        run(options, work)
        step('passed')
        return 0
    except Failure as failure:
        print(f'page_test: FAILED: {failure}', flush=True)
        return 1
    finally:
        if options.keep:
            print(f'page_test: kept {work}', flush=True)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
