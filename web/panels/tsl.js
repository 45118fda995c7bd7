// The TSL inputs and the labels they name: each input's state in a tool bar
// of its own (connected or not, where it listens or what it connects to, its
// last packet, its texts, repeats and drops by reason), and on a label's tile
// the input and display that named it (tiles.js draws the mark, with the
// words made here). The routers that labels follow share the bar (connected,
// or lost since when and why), and a following label's tile says which
// router and destination it follows.
//
// Only the device's answer carries the inputs, and an input changes without
// an event: a repeated table, a drop, a connection made or lost are no change
// of a label, and an event for each packet would cost the stream what a
// repeat must not cost. So while the bar is on the screen (the page shown, and
// on a phone the tools unfolded) and the stream is live, the panel asks for
// the device every few seconds, and soon after a label event from TSL.
import {api} from '../shared/api.js';
import {$, clockTime} from '../shared/dom.js';
import {isLive, on} from '../shared/state.js';

// How often the bar asks while it is on the screen, and how soon after a
// label event from TSL (events in a burst ask once).
const POLL_MS = 5000;
const AFTER_EVENT_MS = 300;

// The reasons of docs/API.md's "drops", as the bar names them.
const DROP_NAMES = {
    oversized: 'oversized', truncated: 'truncated', count: 'bad count', length: 'bad length', framing: 'framing',
    garbage: 'garbage', version: 'version not taken', unrecognised: 'unrecognised', checksum: 'checksum',
    sender: 'sender not allowed', screen: 'other screen', broadcast: 'broadcast', control: 'control character',
};

// What ended a feed, by the label event's origin.
const ENDED_BY = {
    web: 'edited on the page', api: 'edited through the API', csv: 'changed by a label-set file',
    editor: 'edited in the editor', read: 'read otherwise from the device', defaults: 'set to the defaults',
};

let inputs = null; // as the device's answer last gave them; null: the server has no TSL input
let routers = null; // likewise, the routers followed; null: none
let shown = '';    // their JSON, as the bar shows them
const dropsBefore = new Map(); // input -> its drops at the answer before
let pollTimer = 0;
let pollDue = 0; // performance.now() of the next ask

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// "display 12, screen 0": the display as the controller sends it.
function displayText(feed) {
    return `display ${feed.display}${feed.screen == null ? '' : `, screen ${feed.screen}`}`;
}

// The mark of a label named by TSL: its short text, its tooltip, and whether
// the feed has ended (the label edited by other means since).
export function feedMark(feed) {
    const named = `TSL input ${feed.input}, ${displayText(feed)}`;
    if (feed.until) {
        return {
            text: `was ${feed.input} · display ${feed.display}`,
            title: `Named by ${named} until ${clockTime(feed.until)}, then ${ENDED_BY[feed.endedBy] || 'changed'}; ` +
                'its next new name replaces this one',
            note: `was named by ${named}`,
            ended: true,
        };
    }
    const since = feed.since ? `since ${clockTime(feed.since)}` : 'since before the server started';
    return {text: `${feed.input} · display ${feed.display}`, title: `Named by ${named} ${since}`,
            note: `named by ${named}`, ended: false};
}

// The mark of a label that follows a router: as feedMark's.
export function followMark(follow) {
    const port = follow.destination != null ? `destination ${follow.destination}` : `input ${follow.input}`;
    const shows = follow.source == null ? 'the router has not said what it carries yet'
        : `shows input ${follow.source}${follow.short ? ' by the short name of follow.csv' : ''}` +
            (follow.since ? ` since ${clockTime(follow.since)}` : '');
    const cut = follow.cut ? `; the label cuts the router's name: ${follow.cut}` : '';
    return {text: `${follow.router} · ${follow.destination != null ? 'dest' : 'input'} ` +
                  `${follow.destination ?? follow.input}`,
            title: `Follows router ${follow.router}, ${port}: ${shows}${cut}. Its text is the router's; ` +
                'change the route or the name at the router',
            note: `follows router ${follow.router}, ${port}`, ended: false};
}

function routerLine(router) {
    const item = document.createElement('li');
    item.className = 'tsl-input';
    item.dataset.router = router.name;
    const state = document.createElement('span');
    state.className = `state-dot ${router.connected ? 'good' : 'bad'}`;
    state.textContent = router.name;
    const detail = document.createElement('span');
    detail.className = 'tsl-detail';
    detail.textContent = [`${router.protocol} ${router.address}`,
        router.connected ? `connected since ${clockTime(router.since)}`
            : `lost${router.lostSince ? ` since ${clockTime(router.lostSince)}` : ''}` +
                (router.reason ? ` (${router.reason})` : '') + '; its labels keep their names',
        `${plural(router.messages, 'message', 'messages')}, ${plural(router.dropped, 'byte', 'bytes')} dropped`]
        .join(' · ');
    item.append(state, ' ', detail);
    return item;
}

// "connected", "no sender connected", "not connected, next attempt in 4 s";
// a UDP input knows no connection.
function connectionText(input) {
    if (input.connected == null)
        return '';
    if (input.connected)
        return input.transport === 'tcp' ? plural(input.connections || 1, 'sender connected', 'senders connected')
            : 'connected';
    if (input.transport === 'tcp')
        return 'no sender connected';
    const next = input.nextAttemptMs == null ? '' : `, next attempt in ${Math.ceil(input.nextAttemptMs / 1000)} s`;
    return `not connected${next}`;
}

// The drops of each input, added up.
const dropTotal = (input) => Object.values(input.drops || {}).reduce((sum, n) => sum + n, 0);

function inputLine(input) {
    const item = document.createElement('li');
    item.className = 'tsl-input';
    item.dataset.input = input.name;
    const state = document.createElement('span');
    state.className = `state-dot ${input.connected == null ? '' : input.connected ? 'good' : 'bad'}`;
    state.textContent = input.name;
    const drops = Object.entries(input.drops || {});
    const dropped = drops.filter(([, n]) => n > 0);
    const transport = input.transport === 'connect' ? `connects to ${input.address}`
        : `${input.transport.toUpperCase()} ${input.address}`;
    const parts = [transport, connectionText(input),
        input.lastPacket ? `last packet ${clockTime(input.lastPacket)}` : 'no packet yet',
        `${plural(input.texts, 'text', 'texts')}, ${plural(input.repeats, 'repeat', 'repeats')}`,
        dropped.length ? `drops: ${dropped.map(([reason, n]) => `${n} ${DROP_NAMES[reason] || reason}`).join(', ')}`
            : 'no drops'].filter(Boolean);
    const detail = document.createElement('span');
    detail.className = 'tsl-detail';
    detail.textContent = parts.join(' · ');
    item.classList.toggle('dropping', input.dropping);
    item.append(state, ' ', detail);
    item.title = [`${input.name}: framing ${input.framing}, versions ${input.versions}, screen ${input.screen}`,
        `${input.packets} packets, ${input.texts} texts, ${input.repeats} repeats, ${input.unmapped} of a display ` +
            `that feeds no label, ${input.ignored} ignored`,
        `Drops since the server started: ${drops.map(([reason, n]) => `${n} ${DROP_NAMES[reason] || reason}`)
            .join(', ')}`].join('\n');
    return item;
}

// The inputs and routers as the device's answer gives them (its "tsl" and
// "routers"; null: none).
export function showTsl(value, routerValue) {
    inputs = Array.isArray(value) && value.length ? value : null;
    const routersBefore = JSON.stringify(routers);
    routers = Array.isArray(routerValue) && routerValue.length ? routerValue : null;
    $('tsl-bar').hidden = !inputs && !routers;
    $('tsl').hidden = !inputs;
    $('routers').hidden = !routers;
    if (JSON.stringify(routers) !== routersBefore)
        $('router-list').replaceChildren(...(routers || []).map(routerLine));
    // An input that dropped since the answer before is dropping now.
    for (const input of inputs || []) {
        const total = dropTotal(input);
        input.dropping = total > (dropsBefore.get(input.name) ?? total);
        dropsBefore.set(input.name, total);
    }
    // Redrawn only when something changed, so that a tooltip read stays.
    const json = JSON.stringify(inputs);
    if (json !== shown)
        $('tsl-inputs').replaceChildren(...(inputs || []).map(inputLine));
    shown = json;
    schedule(POLL_MS);
}

// The bar is on the screen: the page shown, the bar not folded away.
function onScreen() {
    return document.visibilityState === 'visible' && $('tsl-bar').offsetParent !== null;
}

async function refresh() {
    pollTimer = 0;
    if ((inputs || routers) && isLive() && onScreen()) {
        try {
            const device = await api('GET', '/device');
            showTsl(device.tsl, device.routers);
            return;
        } catch (error) {
            // asked again at the next turn; the device panel says what is wrong
        }
    }
    schedule(POLL_MS);
}

// The next ask in `wait` ms; `sooner`: only if none is due before.
function schedule(wait, sooner = false) {
    const due = performance.now() + wait;
    if (sooner && pollTimer && pollDue <= due)
        return;
    clearTimeout(pollTimer);
    pollDue = due;
    pollTimer = inputs || routers ? setTimeout(refresh, wait) : 0;
}

export function wireTsl() {
    on('label', (label) => {
        if (label.origin === 'tsl' || label.origin === 'router')
            schedule(AFTER_EVENT_MS, true);
    });
    document.addEventListener('visibilitychange', () => {
        if (onScreen())
            schedule(0);
    });
    $('tools-toggle').addEventListener('click', () => schedule(0));
}
