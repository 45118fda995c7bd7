#!/usr/bin/python3
"""The page of a server of three switchers in headless Chromium, against
panelmark-server and one panelmark-device of three devices on loopback.

    switchers_page_test.py --server build/server/panelmark-server \
                           --device-program build/device/panelmark-device

The server's server.ini has a [Device NAME] section for each of the three
devices (127.0.0.2, .3 and .4). One session: a tab for each switcher with its
state and its pending count, the first shown; the second chosen by its tab
(the address and a reload keep it, and so does the browser for a page opened
without it); an edit and a write there reach the second switcher only, by its
routes, and the tabs and the overview count them as the API does; a device
stopped shows as not connected in its tab and its card while the page goes on
showing the second; an edit of the first through the API counts in the
overview and changes nothing the page shows of the second; on a phone the overview stands in one column; and at the
end the second device's saved image holds the label, the others' do not.

Same options and exit status as page_test.py.
"""

import os
import socket
import subprocess
import sys

import page_test as base
from memory_page_test import Client
from page_test import Page, Processes, check, step, wait_until

if base.webdriver is not None:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

FIRST_PORT = 30960  # the WebPageSwitchers range of tests/support/TestPorts.h
NAMES = ['studio-a', 'studio-b', 'truck']
ADDRESSES = ['127.0.0.2', '127.0.0.3', '127.0.0.4']
CHOSEN = 1  # the switcher the session edits: studio-b
STOPPED = 2  # the device stopped: the truck's
SLOT = base.SLOT
NEW_NAME = 'Studio B Jib'
OTHER_NAME = 'Studio A Crane'  # the first switcher's, edited through the API

# The chooser's tabs as the page draws them.
TABS_SCRIPT = '''
return [...document.querySelectorAll('#switcher-tabs .switcher-tab')].map((tab) => ({
    name: tab.dataset.device, connected: tab.dataset.connected, pending: Number(tab.dataset.pending),
    selected: tab.getAttribute('aria-selected') === 'true', shown: tab.offsetParent !== null}));
'''

# The overview's cards: what each says, and where it stands.
OVERVIEW_SCRIPT = '''
return [...document.querySelectorAll('#overview-list .switcher-card')].map((card) => {
    const box = card.getBoundingClientRect();
    const fields = {};
    for (const field of card.querySelectorAll('dd'))
        fields[field.dataset.field] = field.textContent;
    return {name: card.dataset.device, connected: card.dataset.connected, fields, shown: card.offsetParent !== null,
            left: box.left, right: box.right, top: box.top, bottom: box.bottom};
});
'''


class Switchers(Client):
    """The API of the three switchers, by their names."""

    def list(self):
        return {entry['name']: entry for entry in self.get('/api/v1/devices')['devices']}

    def of(self, name, path):
        return f'/api/v1/devices/{name}{path}'

    def all_connected(self):
        try:
            listed = self.list()
        except (OSError, ValueError):
            return False
        return list(listed) == NAMES and all(e['connected'] and not e['busy'] and e['flash'] != 'unknown'
                                             for e in listed.values())


class SwitchersPage(Page):
    def tabs(self):
        return self.driver.execute_script(TABS_SCRIPT)

    def cards(self):
        return {card['name']: card for card in self.driver.execute_script(OVERVIEW_SCRIPT)}

    def hash(self):
        return self.driver.execute_script('return location.hash')

    def wait_showing(self, index):
        """The page loaded for NAMES[index]: its tab chosen, the address naming it."""
        self.wait_loaded()
        wait_until(f'{self.name}: the tab of {NAMES[index]} chosen', lambda: [t['name'] for t in self.tabs()
                   if t['selected']] == [NAMES[index]], base.STEP_TIMEOUT_S)
        check(f'device={NAMES[index]}' in self.hash(), f'{self.name}: the address is {self.hash()!r}')

    def wait_counts_as_api(self, api, what):
        """Each tab's and each card's state and pending count as GET /api/v1/devices has them."""
        def same():
            listed = api.list()
            tabs = {t['name']: t for t in self.tabs()}
            cards = self.cards()
            for name, entry in listed.items():
                pending = entry['pending']
                if name not in tabs or tabs[name]['pending'] != pending or \
                        tabs[name]['connected'] != str(entry['connected']).lower():
                    return None
                if cards[name]['connected'] != str(entry['connected']).lower() or \
                        cards[name]['fields']['pending'] != (f'{pending} to write' if pending else 'all written'):
                    return None
            return listed
        return wait_until(f'{self.name}: the tabs and the overview {what} as the API has them', same,
                          base.STEP_TIMEOUT_S)


def image_name(image, address):
    with open(image.replace('flash.bin', f'flash-{address}.bin'), 'rb') as f:
        f.seek(base.NAME_REGION + base.NAME_RECORD * SLOT)
        return f.read(base.NAME_RECORD).split(b'\0')[0].decode('latin-1')


def run(options, work):
    config = os.path.join(work, 'config')
    logs = os.path.join(work, 'logs')
    os.makedirs(config)
    os.makedirs(logs)
    image = os.path.join(work, 'flash.bin')  # each device's is flash-ADDRESS.bin beside it

    processes = Processes(logs)
    drivers = []
    try:
        device_port = base.free_port(ADDRESSES[0], socket.SOCK_DGRAM, FIRST_PORT)
        server_port = base.free_port(base.SERVER_ADDRESS, socket.SOCK_STREAM, device_port + 1)
        with open(os.path.join(config, 'server.ini'), 'w') as f:
            for name, address in zip(NAMES, ADDRESSES):
                f.write(f'[Device {name}]\nAddr = {address}\nPort = {device_port}\n\n')
        device = processes.start('devices', [
            options.device_program, '--devices', '3', '--port', str(device_port), '--image', image,
            '--erase-busy-ms', '0', '--page-erase-busy-ms', '0', '--program-busy-ms', '0', '--rewrite-busy-ms', '0'],
            stdin=subprocess.PIPE)
        wait_until('the three devices', lambda: device.poll() is not None or all(
            base.udp_port_bound(address, device_port) for address in ADDRESSES), base.START_TIMEOUT_S)
        check(device.poll() is None, 'the device simulator ended at its start')

        server, token = base.start_server(options, processes, config, [
            '--port', str(device_port), '--listen', f'{base.SERVER_ADDRESS}:{server_port}'])
        address = f'http://{base.SERVER_ADDRESS}:{server_port}'
        api = Switchers(address, token)
        wait_until('the three switchers connected', api.all_connected, base.START_TIMEOUT_S)

        step('every label written to each switcher, so that an edit is the only one pending')
        for name in NAMES:
            api.call('POST', api.of(name, '/write'), {'mode': 'full'})
        wait_until('the three full writes', lambda: all(e['pending'] == 0 and e['lastWrite'] and
                   e['lastWrite']['state'] == 'done' for e in api.list().values()), base.WRITE_TIMEOUT_S)
        texts_before = {name: api.get(api.of(name, f'/labels/{SLOT}'))['text'] for name in NAMES}
        writes_before = {name: e['lastWrite']['id'] for name, e in api.list().items()}

        step('a tab per switcher with its state and pending count; the first shown')
        drivers.append(base.open_browser(options, processes, 'browser', os.path.join(work, 'profile')))
        page = SwitchersPage('session', drivers[-1], options.screenshots)
        page.driver.get(f'{address}/#token={token}')
        page.wait_showing(0)
        check('token=' not in page.hash(), f'the token stays in the address: {page.hash()!r}')
        tabs = page.tabs()
        check([t['name'] for t in tabs] == NAMES and all(t['shown'] for t in tabs), f'the tabs: {tabs}')
        page.wait_counts_as_api(api, 'at the start')
        page.shot('switchers')

        step('the tab of the second switcher shows it; the address and a reload keep it')
        page.driver.find_element(By.CSS_SELECTOR, f'.switcher-tab[data-device="{NAMES[CHOSEN]}"]').click()
        page.wait_showing(CHOSEN)
        page.driver.refresh()
        page.wait_showing(CHOSEN)
        step('a page opened without the switcher in its address shows the one this browser showed last')
        page.driver.get('about:blank')
        page.driver.get(f'{address}/')
        page.wait_showing(CHOSEN)

        step('an edit there reaches the second switcher only, by its routes')
        page.driver.execute_script(base.RECORD_REQUESTS_SCRIPT)
        field = page.click(f'text-{SLOT}')
        field.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        field.send_keys(NEW_NAME, Keys.ENTER)
        wait_until('the edit at the second switcher',
                   lambda: api.get(api.of(NAMES[CHOSEN], f'/labels/{SLOT}'))['text'] == NEW_NAME, base.STEP_TIMEOUT_S)
        for index, name in enumerate(NAMES):
            if index != CHOSEN:
                text = api.get(api.of(name, f'/labels/{SLOT}'))['text']
                check(text == texts_before[name], f'the edit reached {name}: its label reads {text!r}')
        listed = page.wait_counts_as_api(api, 'after the edit')
        check([listed[name]['pending'] for name in NAMES] == [0, 1, 0], f'pending after the edit: {listed}')
        requests = page.driver.execute_script('return window.requestsMade')
        check(requests and all(f'/api/v1/devices/{NAMES[CHOSEN]}/' in r for r in requests
                               if '/api/v1/' in r and not r.endswith('/api/v1/devices')),
              f'the page asked beside the second switcher\'s routes: {requests}')

        step('Ctrl+S writes the second switcher; the overview shows the write and its result')
        page.driver.execute_script('document.activeElement.blur()')
        page.press_ctrl_s()
        wait_until('the write of the second switcher', lambda: (lambda e: e['lastWrite']['id'] > writes_before[
            NAMES[CHOSEN]] and e['lastWrite']['state'] == 'done')(api.list()[NAMES[CHOSEN]]), base.WRITE_TIMEOUT_S)
        check(f'POST /api/v1/devices/{NAMES[CHOSEN]}/write' in page.driver.execute_script('return window.requestsMade'),
              'Ctrl+S did not write by the second switcher\'s route')
        listed = page.wait_counts_as_api(api, 'after the write')
        check({name: e['lastWrite']['id'] for name, e in listed.items() if name != NAMES[CHOSEN]} ==
              {name: i for name, i in writes_before.items() if name != NAMES[CHOSEN]},
              f'another switcher wrote: {listed}')
        wanted = f'write {listed[NAMES[CHOSEN]]["lastWrite"]["id"]} (changed labels): done'
        wait_until('the overview: the write and its result', lambda: page.cards()[NAMES[CHOSEN]]['fields'][
            'last-write'] == wanted, base.STEP_TIMEOUT_S)
        cards = page.cards()
        for name in NAMES:
            check('erase cycles' in cards[name]['fields']['wear'] and cards[name]['fields']['held'] == 'not held',
                  f'the card of {name}: {cards[name]}')
        check(cards[NAMES[0]]['fields']['last-write'] == f'write {writes_before[NAMES[0]]} (every label): done',
              f'the card of {NAMES[0]}: {cards[NAMES[0]]}')

        step("an edit of the first switcher elsewhere: the overview counts it, the second's labels stay")
        api.call('PUT', api.of(NAMES[0], f'/labels/{SLOT}'), {'text': OTHER_NAME})
        listed = page.wait_counts_as_api(api, "after the first switcher's edit")
        check([listed[name]['pending'] for name in NAMES] == [1, 0, 0], f'pending after the edit: {listed}')
        tile = page.tile(SLOT)
        check(tile['text'] == NEW_NAME and tile['state'] == 'written',
              f"the first switcher's edit reached the second's tile: {tile['text']!r}, {tile['state']}")

        step('a device stopped shows as not connected; the page goes on with the second')
        device.stdin.write(f'stop {ADDRESSES[STOPPED]}\n'.encode())
        device.stdin.flush()
        wait_until('the server to miss the stopped device', lambda: api.list()[NAMES[STOPPED]]['connected'] is False,
                   base.STEP_TIMEOUT_S)
        page.wait_counts_as_api(api, 'with a device stopped')
        summary = page.text('overview-summary')
        check(summary == '3: 1 not connected, 1 to write', f'the overview says {summary!r}')
        card = page.cards()[NAMES[STOPPED]]
        check(card['fields']['connected'] == 'Not connected', f'the stopped device\'s card: {card}')
        check('good' in page.driver.find_element(By.ID, 'device-state').get_attribute('class'),
              f'the panel of the second switcher took the stopped one\'s state: {page.text("device-state")!r}')
        page.shot('stopped')

        step('on a phone the overview stands in one column')
        page.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': 390, 'height': 844, 'deviceScaleFactor': 1, 'mobile': True})
        width = wait_until('the page at 390 pixels', lambda: (lambda w: w if w == 390 else None)(
            page.driver.execute_script('return document.documentElement.clientWidth')), base.STEP_TIMEOUT_S)
        cards = [page.cards()[name] for name in NAMES]
        page.shot('phone')
        check(all(c['shown'] for c in cards), f'the phone hides a card: {cards}')
        check(len({round(c['left']) for c in cards}) == 1 and all(c['right'] <= width for c in cards),
              f'the cards are not one column within the phone\'s width: {cards}')
        check(all(a['bottom'] <= b['top'] for a, b in zip(cards, cards[1:])), f'the cards overlap: {cards}')
        scroll = page.driver.execute_script('return document.documentElement.scrollWidth')
        check(scroll <= width, f'the phone scrolls sideways: {scroll} of {width}')
        check(all(t['shown'] for t in page.tabs()), f'the phone hides a tab: {page.tabs()}')

        for driver in drivers:
            driver.quit()
            processes.stop(driver.browser)
        drivers.clear()
        processes.stop(server)
        step('the devices save their images: the label in the second only')
        check(processes.stop(device) == 0, 'the device simulator did not end cleanly')
        names = {address: image_name(image, address) for address in ADDRESSES}
        check(names[ADDRESSES[CHOSEN]] == NEW_NAME and
              all(name != NEW_NAME for a, name in names.items() if a != ADDRESSES[CHOSEN]),
              f'the name records of slot {SLOT}: {names}')
    except BaseException:
        base.report_failure(drivers, processes, options.screenshots, 'session')
        raise
    finally:
        base.quit_all(drivers, processes)


if __name__ == '__main__':
    sys.exit(base.main(run, __doc__))
