#!/usr/bin/python3
"""The page's shows, history, undo and audit in headless Chromium, against
panelmark-server and the device simulator on loopback.

    memory_page_test.py --server build/server/panelmark-server \
                        --device-program build/device/panelmark-device

One session: a show saved from its panel, a label changed and written, the
show recalled with its confirmation (the device's flash then holds the
show), the history panel opened on the write before and reverted to it,
Ctrl+Z after an edit (the label put back, and left alone where another
client changed it meanwhile), the audit panel listing the edit as the page's,
and at the end the device's flash holding the labels of the write reverted
to. The flash is read from the simulator's saved image.

Same options and exit status as page_test.py.
"""

import json
import os
import socket
import sys
import time
import urllib.request

import page_test as base
from page_test import Api, Page, Processes, check, step, wait_until

if base.webdriver is not None:
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

FIRST_PORT = 32650  # the WebPageMemory range of tests/support/TestPorts.h
SHOW = 'Morning'


class Client(Api):
    """The API with the calls that change something, as another client makes them."""

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header('Authorization', f'Bearer {self.token}')
        if data is not None:
            request.add_header('Content-Type', 'application/json')
        with self.opener.open(request, timeout=5) as answer:
            text = answer.read()
            return json.loads(text) if text else None

    def labels(self):
        return {label['slot']: label for label in self.get('/api/v1/labels')['labels']}

    def text(self, slot):
        return self.get(f'/api/v1/labels/{slot}')['text']

    def newest_write(self):
        writes = self.get('/api/v1/history?limit=1')['writes']
        return writes[0] if writes else {'id': 0}

    def wait_write_after(self, previous, what):
        """The history's first write newer than `previous`, once the device has ended it."""
        def ended():
            newest = self.newest_write()
            return newest if newest['id'] > previous and self.get('/api/v1/write')['state'] != 'running' else None
        write = wait_until(what, ended, base.WRITE_TIMEOUT_S)
        check(write['outcome'] == 'done', f'{what}: {write}')
        return write

    def flash_known(self):
        try:
            device = self.get('/api/v1/device')
            return device.get('connected') is True and device.get('flash') == 'complete' and not device['busy']
        except (OSError, ValueError):
            return False


def flash_names(image, slots):
    """The name records of `slots` in the simulator's saved image."""
    with open(image, 'rb') as f:
        flash = f.read()
    names = {}
    for slot in slots:
        record = flash[base.NAME_REGION + base.NAME_RECORD * slot:][:base.NAME_RECORD]
        names[slot] = record.split(b'\0')[0].decode('latin-1')
    return names


def check_flash(image, wanted, what):
    held = flash_names(image, wanted)
    wrong = {slot: (held[slot], text) for slot, text in wanted.items() if held[slot] != text}
    check(not wrong, f'{what}: the flash holds other names (slot: held, wanted): {wrong}')


class MemoryPage(Page):
    def dialog_open(self, name):
        return self.driver.execute_script(f'return document.getElementById("{name}-dialog").open')

    def row_button(self, row_selector, action, use):
        """Finds the `action` button of a row and returns what `use` makes of it, finding it again when the
        list was drawn anew under it (a panel reloads its list when it opens and on events)."""
        def attempt():
            try:
                buttons = self.driver.find_elements(By.CSS_SELECTOR, f'{row_selector} button[data-action="{action}"]')
                if not buttons:
                    return None
                self.driver.execute_script('arguments[0].scrollIntoView({block: "center"})', buttons[0])
                return (use(buttons[0]),)
            except StaleElementReferenceException:
                return None
        return wait_until(f'{self.name}: the {action} button of {row_selector}', attempt, base.STEP_TIMEOUT_S)[0]

    def confirm(self, *wanted):
        """Waits for the question, checks that it says each of `wanted`, and confirms it."""
        wait_until(f'{self.name}: the confirmation', lambda: self.dialog_open('confirm'), base.STEP_TIMEOUT_S)
        self.shot('confirm-' + self.driver.execute_script('return document.querySelector("dialog.panel[open]").id'))
        said = self.text('confirm-title') + ' ' + self.text('confirm-text') + ' ' + self.text('confirm-list')
        for words in wanted:
            check(words in said, f'{self.name}: the confirmation does not say {words!r}: {said!r}')
        self.click('confirm-ok')
        wait_until(f'{self.name}: the confirmation closed', lambda: not self.dialog_open('confirm'),
                   base.STEP_TIMEOUT_S)

    def type_label(self, slot, text):
        field = self.click(f'text-{slot}')
        field.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        field.send_keys(text, Keys.ENTER)
        return field

    def press(self, key):
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL).perform()


def run(options, work):
    config = os.path.join(work, 'config')
    os.makedirs(config)
    os.makedirs(os.path.join(work, 'logs'))
    image = os.path.join(work, 'flash.bin')
    base.prepare_image(image)
    processes = Processes(os.path.join(work, 'logs'))
    drivers = []
    try:
        device_port = base.free_port(base.DEVICE_ADDRESS, socket.SOCK_DGRAM, FIRST_PORT)
        server_port = base.free_port(base.SERVER_ADDRESS, socket.SOCK_STREAM, device_port + 1)
        device_command = [options.device_program, '--address', base.DEVICE_ADDRESS, '--port', str(device_port),
                          '--erase-busy-ms', '0', '--program-busy-ms', '0', '--image', image]
        device = processes.start('device', device_command)
        wait_until('the device simulator', lambda: device.poll() is not None or base.udp_port_bound(
            base.DEVICE_ADDRESS, device_port), base.START_TIMEOUT_S)
        server, token = base.start_server(options, processes, config, [
            '--device', base.DEVICE_ADDRESS, '--port', str(device_port),
            '--listen', f'{base.SERVER_ADDRESS}:{server_port}'])
        address = f'http://{base.SERVER_ADDRESS}:{server_port}'
        api = Client(address, token)
        wait_until('the server and the device', api.healthy, base.START_TIMEOUT_S)

        step('every label given a text and written whole')
        slots = sorted(api.labels())
        a, b, c = slots[0], slots[1], slots[2]
        api.call('PATCH', '/api/v1/labels', {'labels': [{'slot': s, 'text': f'Show {s}'} for s in slots]})
        api.call('POST', '/api/v1/write', {'mode': 'full'})
        first = api.wait_write_after(0, 'the full write')

        driver = base.open_browser(options, processes, 'browser', os.path.join(work, 'profile'))
        drivers.append(driver)
        page = MemoryPage('page', driver, options.screenshots)
        driver.get(f'{address}/#token={token}')
        page.wait_loaded()

        step('the controls that change something say who may use them')
        needs = driver.execute_script(
            'return Object.fromEntries([...document.querySelectorAll("[data-needs][id]")]'
            '.map((e) => [e.id, e.dataset.needs]))')
        for element, role in (('undo', 'operator'), ('write', 'operator'), ('import', 'operator'),
                              ('show-save', 'operator'), ('style', 'admin'), ('device-address', 'admin'),
                              ('backup', 'admin')):
            check(needs.get(element) == role, f'{element} needs {needs.get(element)!r}, not {role!r}')

        step('shows panel: the labels saved as a show')
        page.click('open-shows')
        page.click('show-name').send_keys(SHOW)
        page.click('show-save-button')
        row = wait_until('the show in the panel', lambda: driver.execute_script(
            'return [...document.querySelectorAll("#shows-list tr")].find((r) => r.cells[0].textContent === '
            'arguments[0])?.dataset.show', SHOW), base.STEP_TIMEOUT_S)
        for action in ('recall', 'rename', 'delete'):
            needs = page.row_button(f'tr[data-show="{row}"]', action, lambda b: b.get_attribute('data-needs'))
            check(needs == 'operator',
                  f'the {action} button of a show needs no operator')
        show = api.get(f'/api/v1/shows/{row}')
        check([label['text'] for label in show['labels']] == [f'Show {s}' for s in slots],
              f'the show holds other labels: {show["labels"][:3]}')
        page.shot('shows')

        step('shows panel: another client\'s shows come by the stream, each change alone')
        def names_shown():
            return driver.execute_script(
                'return [...document.querySelectorAll("#shows-list tr")].map((r) => r.cells[0].textContent)')
        other = api.call('POST', '/api/v1/shows', {'name': 'Aardvark'})
        wait_until('the other show in the panel, in its place', lambda: names_shown() == ['Aardvark', SHOW],
                   base.STEP_TIMEOUT_S)
        api.call('PATCH', f'/api/v1/shows/{other["id"]}', {'name': 'Zebra'})
        wait_until('its new name, in its place', lambda: names_shown() == [SHOW, 'Zebra'], base.STEP_TIMEOUT_S)
        api.call('DELETE', f'/api/v1/shows/{other["id"]}')
        wait_until('the other show gone', lambda: names_shown() == [SHOW], base.STEP_TIMEOUT_S)
        page.click('shows-close')

        step('a label changed on the page and written with Ctrl+S')
        page.type_label(a, 'Changed')
        wait_until('the edit at the server', lambda: api.text(a) == 'Changed', base.STEP_TIMEOUT_S)
        page.press('s')
        changed = api.wait_write_after(first['id'], 'the write of the change')

        step('shows panel: the recall asks once, naming the show and the labels it changes')
        page.click('open-shows')
        page.row_button(f'tr[data-show="{row}"]', 'recall', lambda b: b.click())
        page.confirm(SHOW, '1 label changes', 'Changed')
        recalled = api.wait_write_after(changed['id'], 'the write of the recall')
        check(api.text(a) == f'Show {a}', f'after the recall the label is {api.text(a)!r}')
        wait_until('the recall on the page', lambda: page.tile(a)['shown'] == f'Show {a}', base.STEP_TIMEOUT_S)
        processes.stop(device)  # it saves its image
        check_flash(image, {label['slot']: label['text'] for label in show['labels']}, 'after the recall')
        # A device started again has no target selected until the server opens it again.
        wait_until('the server to miss the device', lambda: api.device_connected() is False, base.START_TIMEOUT_S)
        device = processes.start('device-again', device_command)
        wait_until('the server with the device again', api.flash_known, base.START_TIMEOUT_S)

        step('history panel: a write opens to its slots, and the revert to it asks once')
        page.click('open-history')
        write_row = f'tr[data-write="{changed["id"]}"]'
        page.row_button(write_row, 'open', lambda b: b.click())
        slots_shown = wait_until('the slots of the write', lambda: driver.execute_script(
            'const d = document.getElementById(arguments[0]); return d && !d.hidden && d.textContent',
            f'write-{changed["id"]}-slots'), base.STEP_TIMEOUT_S)
        check('Changed' in slots_shown and f'Show {a}' in slots_shown, f'the write\'s slots say {slots_shown!r}')
        page.shot('history')
        page.row_button(write_row, 'revert', lambda b: b.click())
        page.confirm('1 label changes', 'Changed')
        reverted = api.wait_write_after(recalled['id'], 'the write of the revert')
        check(api.text(a) == 'Changed', f'after the revert the label is {api.text(a)!r}')
        wait_until('the history panel closed', lambda: not page.dialog_open('history'), base.STEP_TIMEOUT_S)

        step('Ctrl+Z puts an edit back; a label changed meanwhile by another client is left and named')
        page.type_label(b, 'Oops')
        wait_until('the edit of b', lambda: api.text(b) == 'Oops', base.STEP_TIMEOUT_S)
        driver.execute_script(base.RECORD_REQUESTS_SCRIPT)
        page.press('z')  # in the text being typed: the browser's own undo, not the page's
        time.sleep(0.5)
        check(not any(r.startswith('PATCH') for r in driver.execute_script('return window.requestsMade')),
              'Ctrl+Z in a text box undid a change of the page')
        ActionChains(driver).send_keys(Keys.ENTER).perform()  # the name as the undo left it, complete
        wait_until('the browser\'s undo at the server', lambda: api.text(b) == page.tile(b)['text'],
                   base.STEP_TIMEOUT_S)
        page.type_label(c, 'Mine')
        wait_until('the edit of c', lambda: api.text(c) == 'Mine', base.STEP_TIMEOUT_S)
        api.call('PUT', f'/api/v1/labels/{c}', {'text': 'Theirs'})
        wait_until('the other client\'s edit on the page', lambda: page.tile(c)['text'] == 'Theirs',
                   base.STEP_TIMEOUT_S)
        ActionChains(driver).send_keys(Keys.TAB).perform()  # out of the text: Ctrl+Z is the page's
        page.press('z')
        wait_until('the word about c', lambda: 'changed since' in page.text('message-text'), base.STEP_TIMEOUT_S)
        check(api.labels()[c]['source'] in page.text('message-text'), f'the message: {page.text("message-text")}')
        check(api.text(c) == 'Theirs', f'the undo changed the label changed meanwhile: {api.text(c)!r}')
        page.press('z')
        wait_until('the edit of b undone', lambda: api.text(b) == f'Show {b}', base.STEP_TIMEOUT_S)
        wait_until('the undo on the page', lambda: page.tile(b)['text'] == f'Show {b}', base.STEP_TIMEOUT_S)
        page.press('s')
        api.wait_write_after(reverted['id'], 'the write after the undo')

        step('audit panel: the edit is listed with its origin, the page')
        page.click('open-audit')
        audit_script = ('return [...document.querySelectorAll(`#audit-list tr[data-slot="${arguments[0]}"]`)]'
                        '.map((r) => [r.dataset.origin, r.querySelector(".after").textContent])')
        try:
            wait_until('the edit of b in the audit',
                       lambda: ['web', '“Oops”'] in driver.execute_script(audit_script, b), base.STEP_TIMEOUT_S)
        except base.Failure:
            raise base.Failure(f'the audit lists for b: {driver.execute_script(audit_script, b)}')
        page.shot('audit')
        check(page.csp_violations() == [], f'the policy refused {page.csp_violations()}')

        wanted = {label['slot']: label['text'] for label in api.get(f'/api/v1/history/{changed["id"]}')['labels']}
        wanted[c] = 'Theirs'
        driver.quit()  # the driver lets go; the browser ends with SIGTERM
        drivers.clear()
        processes.stop(driver.browser)
        processes.stop(server)
        step('the flash holds the labels of the write reverted to, but for the one changed meanwhile')
        check(processes.stop(device) == 0, 'the device simulator did not end cleanly')
        check_flash(image, wanted, 'at the end')
    except BaseException:
        base.report_failure(drivers, processes, options.screenshots, 'memory')
        raise
    finally:
        base.quit_all(drivers, processes)


def main():
    return base.main(run, __doc__)


if __name__ == '__main__':
    sys.exit(main())
