// The page of panelmark-server: the labels of the 99 sources, the style they
// share, writes to the device and the live stream of changes made elsewhere.
// Plain JavaScript for evergreen browsers; it loads nothing but the server's API.
'use strict';

const API = '/api/v1';
const TOKEN_KEY = 'panelmark-token';

// A label is sent when typing pauses this long, and at the latest this long
// after the first unsent key, so the label follows steady typing.
const EDIT_PAUSE_MS = 150;
const EDIT_MAX_WAIT_MS = 400;
// An edit the server could not take is sent again after this pause.
const EDIT_RETRY_MS = 2000;
// A typed number (size, adjust, width) is sent after this pause.
const STYLE_PAUSE_MS = 400;
// How long a sent edit waits for its own label event on the stream; until
// then, events for that tile are taken as echoes of older typing.
const ECHO_WAIT_MS = 3000;
// The server sends a comment every 15 s; a stream silent for longer is dead.
const STREAM_SILENCE_MS = 40000;
const RECONNECT_MS = [1000, 2000, 5000, 10000];
// While the stream is down, a running write is followed by asking for it.
const WRITE_POLL_MS = 1000;
// Edits still on their way when Write is pressed get this long to arrive.
const SEND_BEFORE_WRITE_MS = 3000;
const INFO_SHOWN_MS = 10000;

const SECTIONS = [
    ['inputs', 'Inputs'],
    ['clips', 'Clips'],
    ['buses', 'Buses'],
    ['aux', 'Aux'],
    ['boards', 'Input boards'],
];

// The label picture: 256 x 16 pixels, 32 bytes a row, the most significant
// bit leftmost. Row 0 starts with the 4 header bytes (byte 0 is half the
// background width), which are not pixels.
const LABEL_WIDTH = 256;
const LABEL_HEIGHT = 16;
const ROW_BYTES = 32;
const HEADER_PIXELS = 32;
const BOX_RGB = [0, 0, 0];
const PICTURE_RGB = [0x70, 0x70, 0x70]; // stands for the source picture around the label

const LINK_COUNTERS = [
    ['recoveredWrites', 'recovered writes'], ['writeFailures', 'write failures'],
    ['readFailures', 'read failures'], ['staleDatagrams', 'stale datagrams'],
    ['resentReads', 'resent reads'], ['restartedReads', 'restarted reads'],
];

// The style's number fields by name; their ranges are the inputs' min and max.
const STYLE_NUMBERS = {size: 'Size', adjust: 'Adjust', width: 'Bkgd width'};

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------
// Access token and requests

let token = sessionStorage.getItem(TOKEN_KEY) || '';
let tokenPrompt = null; // the promise of the open token dialog

class ApiError extends Error {
    constructor(status, message, body) {
        super(message);
        this.status = status;
        this.line = body && body.line;
    }
}
// A request the server refused for its token: the dialog already asks again.
class TokenRefused extends Error {}

function takeTokenFromAddress() {
    const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
    if (!match)
        return;
    setToken(decodeURIComponent(match[1]));
    // The token must not stay in the address bar, the history or a bookmark.
    history.replaceState(null, '', location.pathname + location.search);
}

function setToken(value) {
    token = value.trim();
    if (token)
        sessionStorage.setItem(TOKEN_KEY, token);
    else
        sessionStorage.removeItem(TOKEN_KEY);
}

// Shows the token dialog (once, however many requests wait) and resolves when
// a token has been entered. A problem, when given, says why it asks again.
function askToken(problem) {
    const dialog = $('token-dialog');
    if (problem !== undefined) {
        $('token-problem').textContent = problem;
        $('token-problem').hidden = !problem;
    }
    if (!tokenPrompt) {
        tokenPrompt = new Promise((resolve) => {
            const form = $('token-form');
            form.onsubmit = (event) => {
                event.preventDefault();
                setToken($('token-input').value);
                if (!token)
                    return;
                $('token-input').value = '';
                dialog.close();
                tokenPrompt = null;
                resolve();
            };
        });
        dialog.showModal();
        $('token-input').focus();
    }
    return tokenPrompt;
}

function refuseToken(used) {
    if (used === token)
        setToken('');
    askToken(used ? 'The server does not know this token (or it was revoked). Check it and enter it again.'
                  : 'The server asks for the access token.');
}

// The signed-in token's role. Every element with data-needs="operator" or
// data-needs="admin" is hidden while the role is below it (app.css, by the
// body's class role-viewer, role-operator or role-admin); until the server
// has said, the page is a viewer's.
const ROLES = ['viewer', 'operator', 'admin'];
let role = 'viewer';

function allows(needed) {
    return ROLES.indexOf(role) >= ROLES.indexOf(needed);
}

function showIdentity(who) {
    role = ROLES.includes(who.role) ? who.role : 'viewer';
    for (const name of ROLES)
        document.body.classList.toggle(`role-${name}`, name === role);
    $('signed-in').textContent = `Signed in as ${who.name} (${role})`;
    $('signed-in').hidden = false;
    for (const tile of tiles.values())
        tile.allowEdits();
}

function headers() {
    return {'Authorization': `Bearer ${token}`, 'X-Panelmark-Origin': 'web'};
}

// One request to the API. Answers the parsed JSON (or the response itself with
// raw), throws ApiError with the server's own sentence, or TokenRefused.
async function api(method, path, {json, body, contentType, raw} = {}) {
    if (!token)
        await askToken();
    const used = token;
    const head = headers();
    if (json !== undefined) {
        head['Content-Type'] = 'application/json';
        body = JSON.stringify(json);
    } else if (contentType) {
        head['Content-Type'] = contentType;
    }
    let response;
    try {
        response = await fetch(API + path, {method, headers: head, body, cache: 'no-store'});
    } catch (error) {
        throw new ApiError(0, 'The server does not answer. Is panelmark-server running?');
    }
    // 401: the token is not the server's; 403: its role does not allow
    // this, said as the server's sentence below.
    if (response.status === 401) {
        refuseToken(used);
        throw new TokenRefused();
    }
    if (!response.ok) {
        let answer = null;
        try {
            answer = await response.json();
        } catch (error) {
            // not JSON: the status line has to do
        }
        const sentence = answer && answer.error ? answer.error : `${response.status} ${response.statusText}`;
        throw new ApiError(response.status, sentence, answer);
    }
    if (raw)
        return response;
    const text = await response.text();
    return text ? JSON.parse(text) : null;
}

// ---------------------------------------------------------------------------
// Messages

let infoTimer = 0;
let messageTopic = '';

// One message at a time; `topic` lets its cause take it back once it is mended.
function showMessage(text, kind, topic = '') {
    clearTimeout(infoTimer);
    messageTopic = topic;
    $('message').hidden = false;
    $('message').className = `message ${kind}`;
    $('message-text').textContent = text;
    if (kind === 'info')
        infoTimer = setTimeout(hideMessage, INFO_SHOWN_MS);
}

function hideMessage(topic) {
    if (topic === undefined || topic === messageTopic)
        $('message').hidden = true;
}

// Reports a failed request, unless it failed for its token (the dialog says so).
function reportError(what, error) {
    if (error instanceof TokenRefused)
        return;
    showMessage(`${what}: ${error.message}`, 'error');
    if (!(error instanceof ApiError))
        console.error(error);
}

// ---------------------------------------------------------------------------
// Label pictures

function decodeBitmap(base64) {
    try {
        const bytes = Uint8Array.from(atob(base64 || ''), (c) => c.charCodeAt(0));
        return bytes.length === ROW_BYTES * LABEL_HEIGHT ? bytes : null;
    } catch (error) {
        return null;
    }
}

function parseColour(text) {
    const match = /^#([0-9a-f]{6})$/i.exec(text || '');
    const value = match ? parseInt(match[1], 16) : 0xffffff;
    return [value >> 16, (value >> 8) & 0xff, value & 0xff];
}

// Draws the label as the multiviewer shows it into a 256 x 16 canvas: the
// background box in black, the ink in the label's colour, grey around it.
// CSS scales the canvas up by whole pixels.
function drawLabel(canvas, label) {
    const context = canvas.getContext('2d');
    const image = context.createImageData(LABEL_WIDTH, LABEL_HEIGHT);
    const bits = label ? decodeBitmap(label.bitmap) : null;
    const ink = parseColour(label && label.colour);
    const box = bits ? Math.min(2 * bits[0], LABEL_WIDTH) : 0;
    const pixels = image.data;
    for (let y = 0; y < LABEL_HEIGHT; y++) {
        for (let x = 0; x < LABEL_WIDTH; x++) {
            let rgb = x < box ? BOX_RGB : PICTURE_RGB;
            const header = y === 0 && x < HEADER_PIXELS;
            if (x < box && !header && (bits[y * ROW_BYTES + (x >> 3)] >> (7 - (x & 7))) & 1)
                rgb = ink;
            const i = (y * LABEL_WIDTH + x) * 4;
            pixels[i] = rgb[0];
            pixels[i + 1] = rgb[1];
            pixels[i + 2] = rgb[2];
            pixels[i + 3] = 255;
        }
    }
    context.putImageData(image, 0, 0);
}

// ---------------------------------------------------------------------------
// Tiles: one source each, with its label, caption, text and colour

const tiles = new Map(); // slot -> Tile
let labelEvents = 0;     // counts label events, to tell a list older than an event
let selected = null;     // the tile in the preview

function sameEdit(fields, label) {
    return (fields.text === undefined || fields.text === label.text) &&
           (fields.colour === undefined || fields.colour.toUpperCase() === label.colour.toUpperCase());
}

class Tile {
    constructor(label) {
        this.slot = label.slot;
        this.source = label.source;
        this.label = label;      // the newest label the server gave
        this.shown = label;      // the label in the picture
        this.unsent = {};        // fields typed and not yet sent
        this.timer = 0;          // sends the unsent fields
        this.firstUnsentAt = 0;
        this.inFlight = false;   // one request at a time keeps the edits in order
        this.echoes = [];        // sent edits whose label event has not come yet
        this.settleTimer = 0;
        this.lastEvent = 0;      // labelEvents at this tile's newest event
        this.undoStep = null;    // the undo step of the edit going on here

        const fragment = $('tile-template').content.cloneNode(true);
        this.element = fragment.querySelector('.tile');
        this.text = this.element.querySelector('.text');
        this.colour = this.element.querySelector('.colour');
        this.canvas = this.element.querySelector('canvas');
        this.note = this.element.querySelector('.note');
        const caption = this.element.querySelector('.caption');

        this.element.dataset.slot = this.slot;
        this.text.id = `text-${this.slot}`;
        this.colour.id = `colour-${this.slot}`;
        this.note.id = `note-${this.slot}`;
        caption.htmlFor = this.text.id;
        caption.textContent = captionOf(label);
        this.text.setAttribute('aria-label', this.source);
        this.text.setAttribute('aria-describedby', this.note.id);
        this.colour.setAttribute('aria-label', `Font colour of ${this.source}`);
        this.colour.title = `Font colour of ${this.source}`;

        this.text.addEventListener('input', () => this.edit('text', this.text.value));
        this.colour.addEventListener('input', () => this.edit('colour', this.colour.value.toUpperCase()));
        this.text.addEventListener('keydown', (event) => {
            // Enter sends the text now; it never writes the device.
            if (event.key === 'Enter') {
                event.preventDefault();
                this.flush();
            }
        });
        this.element.addEventListener('focusin', () => select(this));
        // Leaving the tile ends its edit: the next one is a step of its own.
        this.element.addEventListener('focusout', (event) => {
            if (!this.element.contains(event.relatedTarget))
                this.undoStep = null;
        });
        this.allowEdits();
        this.show(label);
    }

    // Typing or colour picking: queue the field and send it after a pause.
    // A viewer reads the text; the colour field is data-needs="operator".
    allowEdits() {
        this.text.readOnly = !allows('operator');
    }

    edit(field, value) {
        if (!this.undoStep)
            this.undoStep = editUndoStep(this);
        this.unsent[field] = value;
        const now = performance.now();
        if (!this.timer)
            this.firstUnsentAt = now;
        this.schedule(Math.max(0, Math.min(EDIT_PAUSE_MS, this.firstUnsentAt + EDIT_MAX_WAIT_MS - now)));
    }

    schedule(wait) {
        clearTimeout(this.timer);
        this.timer = setTimeout(() => {
            this.timer = 0;
            this.send();
        }, wait);
    }

    flush() {
        if (this.timer) {
            clearTimeout(this.timer);
            this.timer = 0;
            this.send();
        }
    }

    sending() {
        return this.timer !== 0 || this.inFlight || Object.keys(this.unsent).length > 0;
    }

    // Busy while the operator's edits are on their way: the inputs then keep
    // what was typed, and only the answers to those edits redraw the picture.
    busy() {
        const now = performance.now();
        this.echoes = this.echoes.filter((echo) => echo.until > now);
        return this.sending() || this.echoes.length > 0;
    }

    async send() {
        if (this.inFlight || Object.keys(this.unsent).length === 0)
            return;
        const fields = this.unsent;
        this.unsent = {};
        const echo = {fields, until: Infinity};
        const step = this.undoStep;
        this.echoes.push(echo);
        this.inFlight = true;
        try {
            const label = await api('PUT', `/labels/${this.slot}`, {json: fields});
            if (step)
                step.changes.get(this.slot).after = valueOf(label);
            // Newer than anything known for this tile, unless the stream has
            // already brought the event of this very edit (and maybe later ones).
            if (this.echoes.includes(echo)) {
                echo.answered = true;
                this.label = label;
                this.draw(label);
            }
        } catch (error) {
            this.echoes = this.echoes.filter((e) => e !== echo);
            reportError(this.source, error);
            if (error instanceof TokenRefused || error.status === 0) {
                // Not taken, for want of the server or the token: the edit
                // stays in the field and goes again (after the new token).
                this.unsent = {...fields, ...this.unsent};
                this.inFlight = false;
                this.schedule(EDIT_RETRY_MS);
                return;
            }
            // Refused for what it is (the message says why): the field goes back to the server's label.
        }
        echo.until = performance.now() + ECHO_WAIT_MS;
        this.inFlight = false;
        if (Object.keys(this.unsent).length > 0 && !this.timer)
            this.send();
        else
            this.settle();
    }

    // A label from the stream (origin given) or from a list of labels.
    receive(label, origin) {
        if (origin !== undefined) {
            this.lastEvent = ++labelEvents;
            const mine = origin === 'web' ? this.echoes.findIndex((echo) => sameEdit(echo.fields, label)) : -1;
            if (mine >= 0) {
                // The event of an edit sent from here: anything sent before it
                // is done too. A later edit already answered is newer still.
                this.echoes.splice(0, mine + 1);
                if (!this.echoes.some((echo) => echo.answered)) {
                    this.label = label;
                    this.draw(label);
                }
                this.settle();
                return;
            }
        } else if (this.busy()) {
            return; // a list may be older than the answers to the edits on their way
        }
        this.label = label;
        if (!this.busy())
            this.show(label);
    }

    // Once the operator's edits are all answered, show the server's newest label.
    settle() {
        clearTimeout(this.settleTimer);
        if (!this.busy()) {
            this.show(this.label);
        } else if (!this.sending()) {
            const due = Math.min(...this.echoes.map((echo) => echo.until)) - performance.now();
            this.settleTimer = setTimeout(() => this.settle(), Math.max(0, due) + 10);
        }
    }

    // The label in the inputs and the picture.
    show(label) {
        if (this.text.value !== label.text)
            this.text.value = label.text;
        const colour = label.colour.toLowerCase();
        if (this.colour.value !== colour)
            this.colour.value = colour;
        this.draw(label);
    }

    // The picture and the marks: pending, unknown, cut.
    draw(label) {
        this.shown = label;
        drawLabel(this.canvas, label);
        this.canvas.setAttribute('aria-label', `${this.source} on the multiviewer: ${label.text}`);
        this.element.dataset.state = label.state;
        this.element.dataset.shown = label.text; // what the picture shows, for tests and tools
        this.element.classList.toggle('cut', Boolean(label.cut));
        const notes = [];
        if (label.cut)
            notes.push(label.cut.text);
        if (label.state === 'pending')
            notes.push('not yet written');
        else if (label.state === 'unknown')
            notes.push('not read from the device');
        this.note.textContent = label.cut ? label.cut.text : '';
        this.note.hidden = !label.cut;
        this.element.title = notes.length ? `${this.source}: ${notes.join('; ')}` : this.source;
        if (selected === this)
            showPreview();
        countPending();
    }
}

// "Input board 2 channel 3" in the group "Input board 2" is "Channel 3".
function captionOf(label) {
    if (label.group && label.group !== label.source && label.source.startsWith(`${label.group} `)) {
        const rest = label.source.slice(label.group.length + 1);
        return rest.charAt(0).toUpperCase() + rest.slice(1);
    }
    return label.source;
}

// Builds the tiles in the window's sections and groups, in slot order.
function buildTiles(labels) {
    const main = $('labels');
    const order = SECTIONS.map(([key]) => key);
    const sections = new Map();
    for (const label of labels) {
        if (!sections.has(label.section))
            sections.set(label.section, []);
        sections.get(label.section).push(label);
    }
    const keys = [...sections.keys()].sort((a, b) => (order.indexOf(a) + 1 || 99) - (order.indexOf(b) + 1 || 99));
    for (const key of keys) {
        const section = document.createElement('section');
        section.className = `section section-${key}`;
        const heading = document.createElement('h2');
        heading.textContent = (SECTIONS.find(([k]) => k === key) || [key, key])[1];
        heading.id = `section-${key}`;
        section.setAttribute('aria-labelledby', heading.id);
        section.append(heading);
        const grid = document.createElement('div');
        grid.className = 'grid';
        section.append(grid);
        const groups = new Map();
        for (const label of sections.get(key)) {
            const tile = new Tile(label);
            tiles.set(label.slot, tile);
            if (!label.group || label.group === label.source) {
                grid.append(tile.element);
                continue;
            }
            // A group of several sources (an input board's channels) gets a box of its own.
            if (!groups.has(label.group)) {
                const box = document.createElement('fieldset');
                box.className = 'board';
                const legend = document.createElement('legend');
                legend.textContent = label.group;
                const inner = document.createElement('div');
                inner.className = 'board-tiles';
                box.append(legend, inner);
                grid.append(box);
                grid.classList.add('boards');
                groups.set(label.group, inner);
            }
            groups.get(label.group).append(tile.element);
        }
        main.append(section);
    }
    select(tiles.values().next().value);
}

// Takes a list of labels (from GET, a read or an import) as the server's
// state, except for tiles whose events are newer than the list's request.
function takeLabels(labels, eventsBefore) {
    if (tiles.size === 0)
        buildTiles(labels);
    for (const label of labels) {
        const tile = tiles.get(label.slot);
        if (tile && tile.lastEvent <= eventsBefore)
            tile.receive(label);
    }
    enableControls();
}

let refreshTimer = 0;
let refreshing = null;

async function refreshLabels() {
    const eventsBefore = labelEvents;
    const answer = await api('GET', '/labels?bitmap=1');
    takeLabels(answer.labels, eventsBefore);
}

// Asks for every label soon, once however many changes ask for it.
function scheduleRefresh() {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(async () => {
        if (refreshing) {
            scheduleRefresh();
            return;
        }
        refreshing = refreshLabels().catch((error) => reportError('Labels', error));
        await refreshing;
        refreshing = null;
    }, 100);
}

function select(tile) {
    if (!tile || selected === tile)
        return;
    if (selected)
        selected.element.classList.remove('selected');
    selected = tile;
    tile.element.classList.add('selected');
    showPreview();
}

function showPreview() {
    drawLabel($('preview'), selected.shown);
    $('preview-caption').textContent = selected.source;
    document.querySelector('.preview').hidden = false;
}

// The count beside Write, from the labels' states as the server gives them:
// "all written" only when every label is written.
let countQueued = false;
function countPending() {
    if (countQueued)
        return; // one count per frame
    countQueued = true;
    requestAnimationFrame(() => {
        countQueued = false;
        const counts = {written: 0, pending: 0, unknown: 0};
        for (const tile of tiles.values())
            counts[tile.label.state] = (counts[tile.label.state] || 0) + 1;
        const parts = [];
        if (counts.pending)
            parts.push(counts.pending === 1 ? '1 label to write' : `${counts.pending} labels to write`);
        if (counts.unknown)
            parts.push(`${counts.unknown} not read from the device`);
        const element = $('pending');
        element.textContent = tiles.size === 0 ? '' : parts.length ? parts.join(' · ') : 'all written';
        element.classList.toggle('some', counts.pending > 0);
        element.classList.toggle('unknown', counts.unknown > 0);
        for (const [state, count] of Object.entries(counts))
            element.dataset[state] = count;
        applySearch();
    });
}

// ---------------------------------------------------------------------------
// Finding labels: the tiles whose source, caption, text or slot holds what is
// typed stay; the others, and groups left empty, are hidden.

function applySearch() {
    const query = $('search').value.trim().toLowerCase();
    let shown = 0;
    for (const tile of tiles.values()) {
        const haystack = [tile.source, captionOf(tile.label), tile.text.value, tile.label.text, String(tile.slot)]
            .join('\n').toLowerCase();
        const match = !query || haystack.includes(query);
        tile.element.hidden = !match;
        shown += match ? 1 : 0;
    }
    for (const box of document.querySelectorAll('#labels .board, #labels .section'))
        box.hidden = query !== '' && !box.querySelector('.tile:not([hidden])');
    $('search-count').textContent = query ? `${shown} of ${tiles.size}` : '';
}

// ---------------------------------------------------------------------------
// Style

let style = null;
const styleTimers = {};

function styleControl(field) {
    return $(`style-${field}`);
}

function showStyle(value) {
    style = value;
    const font = styleControl('font');
    if (![...font.options].some((option) => option.value === value.font))
        font.append(new Option(value.font, value.font));
    font.value = value.font;
    styleControl('bold').checked = value.bold;
    styleControl('fixed').checked = value.fixed;
    for (const field of Object.keys(STYLE_NUMBERS)) {
        const input = styleControl(field);
        // A number being typed stays as it is until it is sent.
        if (document.activeElement === input && styleTimers[field])
            continue;
        input.value = value[field];
        markNumber(input, '');
    }
    for (const control of $('style').querySelectorAll('input, select'))
        control.disabled = control.id === 'style-width' && !value.fixed;
}

function showFonts(faces) {
    const font = styleControl('font');
    font.replaceChildren(...faces.map((face) => new Option(face, face)));
    if (style)
        showStyle(style);
}

function markNumber(input, problem) {
    input.setCustomValidity(problem);
    input.classList.toggle('invalid', Boolean(problem));
    if (problem)
        showMessage(problem, 'error', input.id);
    else
        hideMessage(input.id);
}

// A whole number in its range, or null with the reason shown.
function numberOf(field) {
    const input = styleControl(field);
    const [min, max] = [Number(input.min), Number(input.max)];
    const value = Number(input.value);
    if (input.value.trim() === '' || !Number.isInteger(value) || value < min || value > max) {
        markNumber(input, `${STYLE_NUMBERS[field]} is a whole number from ${min} to ${max}.`);
        return null;
    }
    markNumber(input, '');
    return value;
}

async function putStyle(fields) {
    try {
        showStyle(await api('PUT', '/style', {json: fields}));
        if (!live)
            scheduleRefresh(); // else the stream's style event asks for the labels
    } catch (error) {
        reportError('Style', error);
        if (style)
            showStyle(style);
    }
}

function sendNumber(field) {
    clearTimeout(styleTimers[field]);
    styleTimers[field] = 0;
    const value = numberOf(field);
    if (value !== null && style && value !== style[field])
        putStyle({[field]: value});
}

function wireStyle() {
    styleControl('font').addEventListener('change', (event) => putStyle({font: event.target.value}));
    styleControl('bold').addEventListener('change', (event) => putStyle({bold: event.target.checked}));
    styleControl('fixed').addEventListener('change', (event) => {
        styleControl('width').disabled = !event.target.checked;
        putStyle({fixed: event.target.checked});
    });
    for (const field of Object.keys(STYLE_NUMBERS)) {
        const input = styleControl(field);
        input.addEventListener('input', () => {
            clearTimeout(styleTimers[field]);
            styleTimers[field] = setTimeout(() => sendNumber(field), STYLE_PAUSE_MS);
        });
        input.addEventListener('change', () => sendNumber(field));
        input.addEventListener('keydown', (event) => {
            if (event.key === 'Enter') {
                event.preventDefault();
                sendNumber(field);
            }
        });
    }
}

// ---------------------------------------------------------------------------
// Device, writes and reads

let device = null;
let writeState = {state: 'none'};
let reading = false;
let live = false;
let writePoll = 0;

function showDevice(value) {
    // The labels' states follow the device: when it goes, comes back or its
    // flash is judged again, they are asked for again.
    if (device && (device.connected !== value.connected || device.flash !== value.flash))
        scheduleRefresh();
    device = value;
    // Only the server's own answer says it; the stream's device events leave it as it was.
    if ('insecure' in value)
        $('insecure-banner').hidden = !value.insecure;
    const incomplete = value.flash === 'incomplete';
    $('flash-banner').hidden = !incomplete;
    $('flash-problem').textContent = incomplete ? (value.flashProblem || 'Write every label to make it whole.') : '';
    // The editor's caption: the address, and " - Connected" when the chip answered.
    document.title = `Panelmark - ${value.configured ? value.address : 'No device configured'}` +
        `${value.connected ? ' - Connected' : ''}`;
    // Without the stream the device's state is the last one known, and may be old.
    const state = $('device-state');
    state.textContent = !live ? 'Reconnecting to the server…'
        : value.connected ? 'Connected' : value.configured ? 'No device' : 'No device configured';
    state.className = `state-dot ${!live ? '' : value.connected ? 'good' : 'bad'}`;
    // Until an address is set, the form that sets it.
    $('device-address').hidden = value.configured;
    const parts = value.configured ? [`${value.address}:${value.port}`] : [];
    if (value.chip)
        parts.push(value.chip.name);
    if (value.busy)
        parts.push('busy');
    if (value.flash === 'unknown' && value.connected)
        parts.push('flash not read');
    $('device-detail').textContent = parts.join(' · ');
    $('device-detail').title = value.chip ? `Chip id ${value.chip.id}, ${value.chip.capacity} bytes` : '';
    // The link's counters: all of them on hover, those that are not zero in the line.
    const link = value.link || {};
    const counts = LINK_COUNTERS.map(([key, name]) => `${link[key] || 0} ${name}`);
    const nonZero = LINK_COUNTERS.filter(([key]) => link[key]).map(([key, name]) => `${link[key]} ${name}`);
    $('device-link').textContent = `Link: ${nonZero.length ? nonZero.join(', ') : 'no errors'}`;
    $('device-link').title = `Link since the server started: ${counts.join(', ')}`;
    showWear(value.wear);
    enableControls();
}

// The flash's wear: the busiest page's erases and the life they leave at the
// last day's rate, the endurance warnings, and until when the writes the
// server starts on its own wait for the budget of erases.
function showWear(wear) {
    const line = $('device-flash');
    line.classList.toggle('warning', Boolean(wear && (wear.warningPercent || wear.heldUntil)));
    if (!wear) {
        line.textContent = '';
        line.title = '';
        return;
    }
    const page = wear.busiestPage;
    const parts = [];
    if (!page) {
        parts.push('Flash: no page erased yet');
    } else {
        const share = Math.floor(page.erases * 100 / wear.endurance);
        const hours = Math.round(page.recentHours);
        const life = page.lifeYears == null ? 'none erased in the last 24 hours'
            : `${page.lifeYears.toFixed(1)} years left at the rate of the last ${hours <= 1 ? 'hour' : `${hours} hours`}`;
        parts.push(`Flash: busiest page ${page.page}, ${page.erases} of ${wear.endurance} erases (${share}%), ${life}`);
    }
    if (wear.warningPercent)
        parts.push(`over ${wear.warningPercent}% of the flash's endurance`);
    if (wear.heldUntil)
        parts.push(`writes held for the flash's life until ${new Date(wear.heldUntil).toLocaleString()}`);
    line.textContent = parts.join(' · ');
    line.title = wear.sectors.map((s) => `Sector ${s.sector}: ${s.operations} operations, ` +
        `at most ${s.oldestPage} of ${wear.disturbLimit} since a page's rewrite`).join('\n');
}

function setLive(value) {
    live = value;
    if (device)
        showDevice(device);
    else
        $('device-state').textContent = value ? 'Connected to the server' : 'Connecting to the server…';
}

function writeRunning() {
    return writeState.state === 'running';
}

function enableControls() {
    const connected = Boolean(device && device.connected);
    const idle = !writeRunning() && !reading;
    $('write').disabled = !connected || !idle;
    $('write').title = connected ? '' : 'No device answers';
    $('read').disabled = !connected || !idle;
    $('import').disabled = tiles.size === 0;
    $('export').disabled = tiles.size === 0;
    $('show-preview').disabled = tiles.size === 0;
    $('show-snapshot').disabled = !connected || !idle;
}

function formatMs(ms) {
    return ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${ms} ms`;
}

// Whether a write's state is older than the one shown: the answer to POST and
// the stream's events travel apart, and either may come first. After a
// reconnection (`fresh`) a lower id is a server that started again.
function staleWrite(value, fresh) {
    const shown = writeState;
    if (value.id === undefined || shown.id === undefined || value.id > shown.id)
        return false;
    if (value.id < shown.id)
        return !fresh;
    if (shown.state !== 'running')
        return value.state === 'running';
    return value.state === 'running' && (value.done || 0) < (shown.done || 0);
}

function showWrite(value, fresh = false) {
    if (staleWrite(value, fresh))
        return;
    const wasRunning = writeRunning();
    writeState = value;
    const progress = $('write-progress');
    const status = $('write-status');
    const total = value.total || 0;
    progress.max = Math.max(total, 1);
    progress.value = value.state === 'done' && total === 0 ? 1 : Math.min(value.done || 0, progress.max);
    status.classList.toggle('error', value.state === 'failed');
    switch (value.state) {
    case 'running':
        status.textContent = total ? `Writing… ${value.done} of ${total}` : 'Writing…';
        break;
    case 'done':
        status.textContent = `Written${value.durationMs != null ? ` in ${formatMs(value.durationMs)}` : ''}` +
                             (value.summary ? `: ${value.summary}` : '.');
        break;
    case 'failed':
        status.textContent = `Write failed: ${value.message || 'the server gave no reason.'}`;
        break;
    case 'held':
        status.textContent = `Write ${value.message}: the changes stay pending until then.`;
        break;
    default:
        status.textContent = '';
    }
    enableControls();
    if (wasRunning && !writeRunning()) {
        scheduleRefresh();
        api('GET', '/device').then(showDevice).catch(() => {}); // the flash's wear after the write
    }
    pollWrite();
}

// Follows a running write by asking while the stream cannot tell.
function pollWrite() {
    clearTimeout(writePoll);
    if (!writeRunning() || live)
        return;
    writePoll = setTimeout(async () => {
        try {
            showWrite(await api('GET', '/write'));
        } catch (error) {
            pollWrite();
        }
    }, WRITE_POLL_MS);
}

// Sends what is still being typed, so that a write includes it.
async function sendEdits() {
    for (const tile of tiles.values())
        tile.flush();
    const until = performance.now() + SEND_BEFORE_WRITE_MS;
    while ([...tiles.values()].some((tile) => tile.sending()) && performance.now() < until)
        await sleep(20);
}

// Resolves true when the operator confirms a write of every label (which
// erases the flash first), false when they cancel.
function confirmFullWrite() {
    return askInDialog('full-write');
}

// Shows the question of the dialog `name` (its form `name-form`, its
// button `name-cancel`); resolves true when the form is sent, false on
// Cancel or Escape. Cancel has the focus, so Enter alone changes nothing.
function askInDialog(name) {
    const dialog = $(`${name}-dialog`);
    const form = $(`${name}-form`);
    const cancel = $(`${name}-cancel`);
    return new Promise((resolve) => {
        const done = (answer) => {
            form.onsubmit = null;
            cancel.onclick = null;
            dialog.onclose = null;
            if (dialog.open)
                dialog.close();
            resolve(answer);
        };
        form.onsubmit = (event) => {
            event.preventDefault();
            done(true);
        };
        cancel.onclick = () => done(false);
        dialog.onclose = () => done(false); // Escape
        dialog.showModal();
        cancel.focus();
    });
}

async function startWrite() {
    if ($('write').disabled)
        return;
    const mode = document.querySelector('input[name="write-mode"]:checked').value;
    if (mode === 'full' && !(await confirmFullWrite()))
        return;
    $('write').disabled = true;
    try {
        await sendEdits();
        showWrite(await api('POST', '/write', {json: {mode}}));
    } catch (error) {
        reportError('Write', error);
        enableControls();
    }
}

// The device's address, set by an administrator; the server opens it and
// the device event says how it went.
async function setDeviceAddress(event) {
    event.preventDefault();
    try {
        const port = Number($('device-address-port').value || 21248);
        const answer = await api('PUT', '/device/address', {json: {address: $('device-address-ip').value.trim(), port}});
        showMessage(`Device ${answer.address}, UDP port ${answer.port}: opening it…`, 'info');
    } catch (error) {
        reportError('Device address', error);
    }
}

async function readBack() {
    reading = true;
    enableControls();
    $('write-status').classList.remove('error');
    $('write-status').textContent = 'Reading names and colours…';
    try {
        const eventsBefore = labelEvents;
        const answer = await api('POST', '/read?bitmap=1');
        takeLabels(answer.labels, eventsBefore);
        $('write-status').textContent = 'Read back from the device.';
    } catch (error) {
        $('write-status').textContent = '';
        reportError('Read back', error);
    }
    reading = false;
    enableControls();
}

// ---------------------------------------------------------------------------
// Label-set files

async function importFile(file) {
    try {
        const text = await file.text();
        await sendEdits();
        const before = currentValues();
        const answer = await api('PUT', '/labels.csv', {body: text, contentType: 'text/csv; charset=utf-8'});
        if (answer.changed > 0)
            pushUndo(`the import of ${file.name}`, changesBetween(before, (await api('GET', '/labels')).labels));
        const changed = answer.changed === 1 ? '1 label changed' : `${answer.changed} labels changed`;
        const warnings = answer.warnings && answer.warnings.length ? ` Warnings: ${answer.warnings.join(' ')}` : '';
        showMessage(`${file.name}: ${changed}.${warnings}`, warnings ? 'error' : 'info');
        if (!live)
            scheduleRefresh(); // else each changed label comes as an event
    } catch (error) {
        // The server's sentence may name the line itself.
        if (error instanceof ApiError && error.line && !error.message.includes(`line ${error.line}`))
            error.message = `line ${error.line}: ${error.message}`;
        reportError(file.name, error);
    }
}

function exportFile() {
    download('/labels.csv', 'labels.csv').catch((error) => reportError('Export', error));
}

// Saves what a route answers as a file. The route needs the token, so the
// answer is fetched and handed to the browser from memory.
async function download(path, name) {
    const response = await api('GET', path, {raw: true});
    const blob = await response.blob();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// ---------------------------------------------------------------------------
// Pictures: every label as it stands, or as the flash holds it. They need the
// token, so they are fetched and shown from memory.

let pictureUrl = '';
let pictureRequest = 0;

async function showPicture(kind) {
    const request = ++pictureRequest;
    const snapshot = kind === 'snapshot';
    const dialog = $('picture-dialog');
    const image = $('picture-image');
    $('picture-title').textContent = snapshot ? 'The labels in the device\'s flash' : 'The labels as they stand';
    $('picture-state').textContent = snapshot ? 'Reading the flash…' : 'Drawing…';
    $('picture-state').hidden = false;
    image.hidden = true;
    $('picture-save').hidden = true;
    if (!dialog.open)
        dialog.showModal();
    try {
        const response = await api('GET', snapshot ? '/snapshot.png' : '/preview.png', {raw: true});
        const blob = await response.blob();
        if (request !== pictureRequest || !dialog.open)
            return;
        URL.revokeObjectURL(pictureUrl);
        pictureUrl = URL.createObjectURL(blob);
        image.src = pictureUrl;
        image.alt = $('picture-title').textContent;
        image.hidden = false;
        $('picture-save').href = pictureUrl;
        $('picture-save').download = snapshot ? 'snapshot.png' : 'preview.png';
        $('picture-save').hidden = false;
        $('picture-state').hidden = true;
    } catch (error) {
        if (request === pictureRequest)
            $('picture-state').textContent = error instanceof TokenRefused ? 'The token was refused.' : error.message;
    }
}

function closePicture() {
    ++pictureRequest;
    $('picture-dialog').close();
    $('picture-image').removeAttribute('src');
    URL.revokeObjectURL(pictureUrl);
    pictureUrl = '';
}

// ---------------------------------------------------------------------------
// The server's memory: undo, shows, the history of writes and the audit.

const UNDO_STEPS = 20;       // changes made here that Undo can take back
const CHANGES_LISTED = 12;   // changes a confirmation lists by name
const AUDIT_PAGE = 50;       // entries of one page of the audit
const AUDIT_SINCE_H = 24;    // the audit opens on the last day
const PANEL_REFRESH_MS = 300;

// A label's text and colour, the colour in capitals.
const valueOf = (label) => ({text: label.text, colour: String(label.colour || '').toUpperCase()});
const sameValue = (a, b) => Boolean(a && b) && a.text === b.text &&
                            String(a.colour || '').toUpperCase() === String(b.colour || '').toUpperCase();
const labelCount = (n) => (n === 1 ? '1 label' : `${n} labels`);

// A time from the server (UTC) in the browser's own time and manner.
function formatTime(iso) {
    const date = new Date(iso);
    return Number.isNaN(date.getTime()) ? String(iso) : date.toLocaleString();
}

function sourceOf(slot) {
    const tile = tiles.get(slot);
    return tile ? tile.source : `slot ${slot}`;
}

// A label's text in its colour: a swatch and the text in quotes.
function valueElement(value) {
    const span = document.createElement('span');
    span.className = 'value';
    if (!value) {
        span.textContent = '—';
        return span;
    }
    if (value.colour) {
        const swatch = document.createElement('span');
        swatch.className = 'swatch';
        swatch.style.backgroundColor = value.colour;
        swatch.title = value.colour;
        span.append(swatch);
    }
    span.append(value.text === null || value.text === undefined ? '(erased)' : `“${value.text}”`);
    return span;
}

// The style as one line, for the audit.
function styleLine(style) {
    if (!style)
        return '—';
    return `${style.font} ${style.size}${style.bold ? ' bold' : ''}, adjust ${style.adjust}` +
           (style.fixed ? `, width ${style.width}` : ', width to fit');
}

function changeItem(source, before, after) {
    return [`${source}: `, valueElement(before), ' → ', valueElement(after)];
}

// Asks before a change: the question, a sentence, the changes by name (the
// first few) and the button that does it.
function confirmAction({title, text, items = [], confirm}) {
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    const shown = items.slice(0, CHANGES_LISTED).map((item) => {
        const li = document.createElement('li');
        li.append(...item);
        return li;
    });
    if (items.length > CHANGES_LISTED) {
        const li = document.createElement('li');
        li.textContent = `and ${labelCount(items.length - CHANGES_LISTED)} more`;
        shown.push(li);
    }
    $('confirm-list').replaceChildren(...shown);
    $('confirm-list').hidden = shown.length === 0;
    $('confirm-ok').textContent = confirm;
    return askInDialog('confirm');
}

function panelProblem(panel, error) {
    if (error instanceof TokenRefused)
        return;
    $(`${panel}-problem`).textContent = error.message;
    $(`${panel}-problem`).hidden = false;
    if (!(error instanceof ApiError))
        console.error(error);
}

function clearProblem(panel) {
    $(`${panel}-problem`).hidden = true;
}

function rowButton(text, action, label, onClick, needs) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = text;
    button.dataset.action = action;
    button.setAttribute('aria-label', label);
    if (needs)
        button.dataset.needs = needs;
    button.addEventListener('click', onClick);
    return button;
}

function cell(content, className = '') {
    const td = document.createElement('td');
    td.className = className;
    td.append(...[].concat(content));
    return td;
}

// The labels as this page knows them, by slot.
function currentValues() {
    return new Map([...tiles.values()].map((tile) => [tile.slot, valueOf(tile.label)]));
}

// What changes from `before` (slot -> value) to the list `labels`.
function changesBetween(before, labels) {
    const changes = new Map();
    for (const label of labels) {
        const was = before.get(label.slot);
        if (was && !sameValue(was, label))
            changes.set(label.slot, {before: was, after: valueOf(label)});
    }
    return changes;
}

// The batch of a recall or a revert is answered; its write runs.
function reportApplied(what, answer) {
    const changed = `${labelCount(answer.changed)} changed`;
    if (answer.write) {
        showMessage(`${what}: ${changed}, writing to the device.`, 'info');
        showWrite(answer.write);
    } else {
        showMessage(`${what}: ${changed}, not written: ${answer.writeRefused}. They stay to write.`, 'error');
    }
    if (!live)
        scheduleRefresh();
}

// --- Undo: the changes made from this page, the last one on top. Each holds,
// for every label it changed, the label before it and after it.

const undoSteps = [];
let undoing = false;

function pushUndo(what, changes, tile = null) {
    const step = {what, changes, tile};
    undoSteps.push(step);
    if (undoSteps.length > UNDO_STEPS)
        undoSteps.shift();
    showUndo();
    return step;
}

// A text or colour edit of a tile: one step from the first key until the
// focus leaves the tile; its "after" follows the server's answers.
function editUndoStep(tile) {
    const value = valueOf(tile.label);
    return pushUndo(`the edit of ${tile.source}`, new Map([[tile.slot, {before: value, after: value}]]), tile);
}

function showUndo() {
    const step = undoSteps[undoSteps.length - 1];
    $('undo').disabled = !step || undoing;
    $('undo').title = step ? `Undo ${step.what} (Ctrl+Z)` : 'Nothing to undo';
}

// Puts back the labels of the last step as they were before it, where they
// still hold what it put; the others changed meanwhile and are left as they are.
async function undo() {
    if (undoing || undoSteps.length === 0)
        return;
    undoing = true;
    showUndo();
    try {
        await sendEdits();
        const step = undoSteps[undoSteps.length - 1];
        if (step.tile && step.tile.undoStep === step)
            step.tile.undoStep = null;
        const now = new Map((await api('GET', '/labels')).labels.map((label) => [label.slot, label]));
        const back = [];
        const moved = [];
        for (const [slot, {before, after}] of step.changes) {
            if (sameValue(before, after))
                continue;
            if (sameValue(now.get(slot), after))
                back.push({slot, text: before.text, colour: before.colour});
            else if (!sameValue(now.get(slot), before))
                moved.push(sourceOf(slot));
        }
        if (back.length)
            await api('PATCH', '/labels', {json: {labels: back}});
        undoSteps.splice(undoSteps.indexOf(step), 1);
        let text = back.length ? `Undone ${step.what}: ${labelCount(back.length)} put back`
                               : `Nothing of ${step.what} to put back`;
        if (moved.length)
            text += `; changed since, so left as they are: ${moved.join(', ')}`;
        showMessage(`${text}.`, moved.length ? 'error' : 'info', 'undo');
        if (!live)
            scheduleRefresh();
    } catch (error) {
        reportError('Undo', error);
    }
    undoing = false;
    showUndo();
}

// Whether Ctrl+Z there belongs to the browser: a text being typed.
function typingIn(element) {
    if (!element)
        return false;
    if (element.isContentEditable || element.tagName === 'TEXTAREA' || element.tagName === 'SELECT')
        return true;
    return element.tagName === 'INPUT' &&
           !['checkbox', 'radio', 'color', 'button', 'submit', 'reset', 'file', 'range'].includes(element.type);
}

// --- Panels: modal dialogs, filled when opened and kept up to date by the
// stream's events while open.

const panelTimers = {};

function openPanel(name, load) {
    const dialog = $(`${name}-dialog`);
    if (!dialog.open)
        dialog.showModal();
    load();
}

// Loads a panel again soon, once however many events ask for it.
function refreshPanel(name, load) {
    if (!$(`${name}-dialog`).open)
        return;
    clearTimeout(panelTimers[name]);
    panelTimers[name] = setTimeout(load, PANEL_REFRESH_MS);
}

function refreshOpenPanels() {
    refreshPanel('shows', loadShows);
    refreshPanel('history', () => loadHistory());
    refreshPanel('audit', loadAudit);
}

// --- Shows

let showsWaiting = null; // a list that came while a name was being changed

async function loadShows() {
    try {
        showShows((await api('GET', '/shows')).shows);
    } catch (error) {
        panelProblem('shows', error);
    }
}

function showShows(list) {
    const body = $('shows-list');
    if (body.querySelector('input.rename')) {
        showsWaiting = list;
        return;
    }
    showsWaiting = null;
    body.replaceChildren(...list.map(showRow));
    $('shows-empty').hidden = list.length > 0;
}

function showRow(show) {
    const row = document.createElement('tr');
    row.dataset.show = show.id;
    const name = cell(show.name, 'name');
    const actions = cell([
        rowButton('Recall', 'recall', `Recall the show ${show.name}`, () => recallShow(show), 'operator'),
        rowButton('Rename', 'rename', `Rename the show ${show.name}`, () => renameShow(show, name), 'operator'),
        rowButton('Export', 'export', `Export the show ${show.name} as CSV`, () => exportShow(show)),
        rowButton('Delete', 'delete', `Delete the show ${show.name}`, () => deleteShow(show), 'operator'),
    ], 'row-actions');
    row.append(name, cell(formatTime(show.saved)), cell(show.withStyle ? 'with the style' : 'labels only'), actions);
    return row;
}

async function saveShow(event) {
    event.preventDefault();
    clearProblem('shows');
    const name = $('show-name').value.trim();
    try {
        await sendEdits();
        const show = await api('POST', '/shows', {json: {name, style: $('show-style').checked}});
        $('show-name').value = '';
        showMessage(`The labels are saved as the show “${show.name}”.`, 'info');
        loadShows();
    } catch (error) {
        panelProblem('shows', error);
    }
}

async function recallShow(show) {
    clearProblem('shows');
    try {
        await sendEdits();
        const diff = await api('GET', `/shows/${show.id}/diff`);
        const changing = diff.slots.filter((slot) => slot.showDiffers);
        const unwritten = diff.slots.length - changing.length;
        let text = changing.length === 1 ? '1 label changes.' : `${labelCount(changing.length)} change.`;
        if (show.withStyle)
            text += ' The style becomes the show\'s.';
        if (unwritten)
            text += ` ${labelCount(unwritten)} not yet in the flash ${unwritten === 1 ? 'is' : 'are'} written too.`;
        text += ' Then what changed is written to the device.';
        const items = changing.map((slot) => changeItem(slot.source, slot.current, slot.show));
        if (!(await confirmAction({title: `Recall the show “${show.name}”?`, text, items,
                                   confirm: `Recall “${show.name}”`})))
            return;
        const answer = await api('POST', `/shows/${show.id}/recall`);
        pushUndo(`the recall of “${show.name}”`,
                 new Map(changing.map((slot) => [slot.slot, {before: valueOf(slot.current), after: valueOf(slot.show)}])));
        $('shows-dialog').close();
        reportApplied(`The show “${show.name}” is recalled`, answer);
    } catch (error) {
        panelProblem('shows', error);
    }
}

// The name becomes a text box: Enter or leaving it saves, Escape keeps the name.
function renameShow(show, nameCell) {
    const input = document.createElement('input');
    input.className = 'rename';
    input.value = show.name;
    input.maxLength = 100;
    input.setAttribute('aria-label', `New name of the show ${show.name}`);
    nameCell.replaceChildren(input);
    input.focus();
    input.select();
    let done = false;
    const finish = async (save) => {
        if (done)
            return;
        done = true;
        const name = input.value.trim();
        nameCell.replaceChildren(show.name);
        if (save && name && name !== show.name) {
            try {
                await api('PATCH', `/shows/${show.id}`, {json: {name}});
                clearProblem('shows');
            } catch (error) {
                panelProblem('shows', error);
            }
        }
        loadShows();
    };
    input.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === 'Escape') {
            event.preventDefault(); // Escape must not close the panel
            finish(event.key === 'Enter');
        }
    });
    input.addEventListener('blur', () => finish(true));
}

async function deleteShow(show) {
    clearProblem('shows');
    if (!(await confirmAction({title: `Delete the show “${show.name}”?`,
                               text: 'Its labels are gone once it is deleted; the labels as they stand do not change.',
                               confirm: `Delete “${show.name}”`})))
        return;
    try {
        await api('DELETE', `/shows/${show.id}`);
        loadShows();
    } catch (error) {
        panelProblem('shows', error);
    }
}

function exportShow(show) {
    const name = show.name.replace(/[\\/:*?"<>|]+/g, '_');
    download(`/shows/${show.id}.csv`, `${name}.csv`).catch((error) => panelProblem('shows', error));
}

// A label-set file as a new show: the labels as they stand with its rows
// over them, named as the name box says, else after the file.
async function importShow(file) {
    clearProblem('shows');
    const name = $('show-name').value.trim() || file.name.replace(/\.csv$/i, '');
    try {
        const text = await file.text();
        const show = await api('POST', `/shows.csv?name=${encodeURIComponent(name)}`,
                               {body: text, contentType: 'text/csv; charset=utf-8'});
        $('show-name').value = '';
        if (show.warnings && show.warnings.length)
            panelProblem('shows', new ApiError(0, `${file.name}: ${show.warnings.join(' ')}`));
        loadShows();
    } catch (error) {
        if (error instanceof ApiError && error.line && !error.message.includes(`line ${error.line}`))
            error.message = `line ${error.line}: ${error.message}`;
        panelProblem('shows', error);
    }
}

// --- History of writes

let historyNext = null;
const historyOpen = new Set(); // the writes opened to their slots

async function loadHistory(more = false) {
    try {
        const answer = await api('GET', more && historyNext ? `/history?before=${historyNext}` : '/history');
        const list = $('history-list');
        if (!more)
            list.replaceChildren();
        for (const write of answer.writes)
            list.append(...historyRows(write));
        historyNext = answer.next;
        $('history-more').hidden = answer.next === null;
        $('history-empty').hidden = list.children.length > 0;
        clearProblem('history');
    } catch (error) {
        panelProblem('history', error);
    }
}

function historyRows(write) {
    const row = document.createElement('tr');
    row.dataset.write = write.id;
    row.className = `outcome-${write.outcome}`;
    const details = document.createElement('tr');
    details.className = 'details';
    details.id = `write-${write.id}-slots`;
    const slots = document.createElement('ul');
    slots.className = 'changes';
    slots.append(...write.slots.map((slot) => {
        const li = document.createElement('li');
        li.append(...changeItem(slot.source, slot.before, slot.after));
        return li;
    }));
    if (write.slots.length === 0)
        slots.append('No label changed in the flash.');
    details.append(cell(slots));
    details.firstChild.colSpan = 5;
    const when = formatTime(write.time);
    const open = rowButton('Open', 'open', `The slots of the write of ${when}`, () => {
        const opened = details.hidden;
        details.hidden = !opened;
        open.textContent = opened ? 'Close' : 'Open';
        open.setAttribute('aria-expanded', String(opened));
        if (opened)
            historyOpen.add(write.id);
        else
            historyOpen.delete(write.id);
    });
    open.setAttribute('aria-controls', details.id);
    details.hidden = !historyOpen.has(write.id);
    open.textContent = details.hidden ? 'Open' : 'Close';
    open.setAttribute('aria-expanded', String(!details.hidden));
    const outcome = write.outcome === 'failed' ? `failed: ${write.message}` : write.outcome;
    row.append(cell(when), cell(write.mode), cell(outcome, 'outcome'), cell(String(write.slots.length)), cell([
        open,
        rowButton('Revert', 'revert', `Revert to the labels after the write of ${when}`, () => revertTo(write, when),
                  'operator'),
    ], 'row-actions'));
    if (write.summary)
        row.title = write.summary;
    return [row, details];
}

async function revertTo(write, when) {
    clearProblem('history');
    try {
        await sendEdits();
        const full = await api('GET', `/history/${write.id}`);
        const changes = changesBetween(currentValues(), full.labels);
        const items = [...changes].map(([slot, change]) => changeItem(sourceOf(slot), change.before, change.after));
        const text = `${changes.size === 1 ? '1 label changes' : `${labelCount(changes.size)} change`} back to ` +
                     'what that write left. Then what changed is written to the device.';
        if (!(await confirmAction({title: `Revert to the labels after the write of ${when}?`, text, items,
                                   confirm: 'Revert'})))
            return;
        const answer = await api('POST', `/history/${write.id}/revert`);
        pushUndo(`the revert to the write of ${when}`, changes);
        $('history-dialog').close();
        reportApplied(`Reverted to the write of ${when}`, answer);
    } catch (error) {
        panelProblem('history', error);
    }
}

function historyChanged() {
    refreshPanel('history', () => loadHistory());
}

// --- Audit

// The newest first: the `before` of each page up to the one shown (0: the newest).
let auditPages = [0];
let auditNext = null;

// The filters as the query of the audit's routes.
function auditQuery() {
    const query = new URLSearchParams();
    if ($('audit-slot').value !== '')
        query.set('slot', $('audit-slot').value);
    if ($('audit-origin').value)
        query.set('origin', $('audit-origin').value);
    for (const [field, input] of [['since', 'audit-since'], ['until', 'audit-until']]) {
        const date = $(input).value ? new Date($(input).value) : null; // the browser's local time
        if (date && !Number.isNaN(date.getTime()))
            query.set(field, date.toISOString());
    }
    return query;
}

function localInputValue(date) {
    const local = new Date(date.getTime() - date.getTimezoneOffset() * 60000);
    return local.toISOString().slice(0, 19);
}

async function loadAudit() {
    const query = auditQuery();
    query.set('order', 'newest');
    if (auditPages[auditPages.length - 1])
        query.set('before', auditPages[auditPages.length - 1]);
    query.set('limit', AUDIT_PAGE);
    try {
        const answer = await api('GET', `/audit?${query}`);
        $('audit-list').replaceChildren(...answer.entries.map(auditRow));
        $('audit-empty').hidden = answer.entries.length > 0;
        auditNext = answer.next;
        $('audit-older').disabled = auditNext === null;
        $('audit-newer').disabled = auditPages.length <= 1;
        $('audit-page').textContent = `Page ${auditPages.length}`;
        clearProblem('audit');
    } catch (error) {
        panelProblem('audit', error);
    }
}

function auditRow(entry) {
    const row = document.createElement('tr');
    row.dataset.entry = entry.id;
    row.dataset.origin = entry.origin;
    const style = entry.slot === null;
    if (!style)
        row.dataset.slot = entry.slot;
    row.append(cell(formatTime(entry.time)), cell(style ? 'style' : `${entry.slot} ${entry.source}`),
               cell(style ? styleLine(entry.before) : valueElement(entry.before), 'before'),
               cell(style ? styleLine(entry.after) : valueElement(entry.after), 'after'), cell(entry.origin),
               cell(entry.client), cell(entry.token));
    return row;
}

function filterAudit(event) {
    event.preventDefault();
    auditPages = [0];
    loadAudit();
}

function auditPage(step) {
    if (step > 0 && auditNext !== null)
        auditPages.push(auditNext);
    else if (step < 0 && auditPages.length > 1)
        auditPages.pop();
    loadAudit();
}

// A change arrived: the first page of the audit shows it.
function auditChanged() {
    if (auditPages.length === 1)
        refreshPanel('audit', loadAudit);
}

function openAudit() {
    const slots = $('audit-slot');
    if (slots.options.length === 1)
        slots.append(...[...tiles.values()].map((tile) => new Option(`${tile.slot} ${tile.source}`, tile.slot)));
    if (!$('audit-since').value && !$('audit-until').value)
        $('audit-since').value = localInputValue(new Date(Date.now() - AUDIT_SINCE_H * 3600 * 1000));
    auditPages = [0];
    openPanel('audit', loadAudit);
}

function exportAudit(event) {
    event.preventDefault();
    download(`/audit.csv?${auditQuery()}`, 'audit.csv').catch((error) => panelProblem('audit', error));
}

function wireMemory() {
    $('undo').addEventListener('click', undo);
    $('open-shows').addEventListener('click', () => openPanel('shows', loadShows));
    $('open-history').addEventListener('click', () => openPanel('history', () => loadHistory()));
    $('open-audit').addEventListener('click', openAudit);
    $('backup').addEventListener('click', () =>
        download('/backup', 'panelmark.db').catch((error) => reportError('Backup', error)));
    for (const name of ['shows', 'history', 'audit'])
        $(`${name}-close`).addEventListener('click', () => $(`${name}-dialog`).close());
    $('show-save').addEventListener('submit', saveShow);
    $('show-import').addEventListener('click', () => $('show-import-file').click());
    $('show-import-file').addEventListener('change', (event) => {
        const file = event.target.files[0];
        event.target.value = '';
        if (file)
            importShow(file);
    });
    $('history-more').addEventListener('click', () => loadHistory(true));
    $('audit-filter').addEventListener('submit', filterAudit);
    $('audit-newer').addEventListener('click', () => auditPage(-1));
    $('audit-older').addEventListener('click', () => auditPage(1));
    $('audit-csv').addEventListener('click', exportAudit);
    showUndo();
}

// ---------------------------------------------------------------------------
// Live events: the stream is read with fetch, since EventSource cannot send
// the token, and its lines are parsed here.

// Reads Server-Sent Events until the stream ends; alive() is called on every
// chunk (comments included), dispatch(type, data) on every event.
async function readEvents(reader, dispatch, alive) {
    const decoder = new TextDecoder();
    let buffer = '';
    let type = '';
    let data = [];
    for (;;) {
        const {value, done} = await reader.read();
        if (done)
            return;
        alive();
        buffer += decoder.decode(value, {stream: true});
        // A CR at the end may be the first half of a CRLF: keep it for the next chunk.
        const complete = buffer.endsWith('\r') ? buffer.length - 1 : buffer.length;
        const lines = buffer.slice(0, complete).split(/\r\n|\r|\n/);
        buffer = lines.pop() + buffer.slice(complete);
        for (const line of lines) {
            if (line === '') {
                if (data.length)
                    dispatch(type || 'message', data.join('\n'));
                type = '';
                data = [];
                continue;
            }
            if (line.startsWith(':'))
                continue; // a comment, sent to keep the stream open
            const colon = line.indexOf(':');
            const field = colon < 0 ? line : line.slice(0, colon);
            let value = colon < 0 ? '' : line.slice(colon + 1);
            if (value.startsWith(' '))
                value = value.slice(1);
            if (field === 'event')
                type = value;
            else if (field === 'data')
                data.push(value);
        }
    }
}

function onEvent(type, data) {
    let value;
    try {
        value = JSON.parse(data);
    } catch (error) {
        return;
    }
    switch (type) {
    case 'label': {
        const tile = tiles.get(value.slot);
        if (tile)
            tile.receive(value, value.origin || 'api');
        auditChanged();
        break;
    }
    case 'style':
        showStyle(value);
        scheduleRefresh(); // every label's picture changes
        auditChanged();
        break;
    case 'write':
        showWrite(value);
        if (value.state !== 'running')
            historyChanged();
        break;
    case 'shows':
        showShows(value.shows);
        break;
    case 'device':
        showDevice(value);
        break;
    }
}

async function followEvents() {
    let attempt = 0;
    for (;;) {
        if (!token)
            await askToken();
        const used = token;
        const abort = new AbortController();
        let silence = 0;
        const alive = () => {
            clearTimeout(silence);
            silence = setTimeout(() => abort.abort(), STREAM_SILENCE_MS);
        };
        try {
            alive();
            const response = await fetch(`${API}/events`, {
                headers: {...headers(), 'Accept': 'text/event-stream'},
                cache: 'no-store',
                signal: abort.signal,
            });
            if (response.status === 401) {
                clearTimeout(silence);
                refuseToken(used);
                continue;
            }
            if (!response.ok || !response.body)
                throw new Error(`${response.status} ${response.statusText}`);
            attempt = 0;
            setLive(true);
            resync(); // what happened before the stream opened
            await readEvents(response.body.getReader(), onEvent, alive);
        } catch (error) {
            // the stream failed or went silent: reconnect below
            if (tiles.size === 0)
                resync(); // show what can be shown, and why not
        }
        clearTimeout(silence);
        setLive(false);
        pollWrite();
        await sleep(RECONNECT_MS[Math.min(attempt++, RECONNECT_MS.length - 1)]);
    }
}

// Loads everything the page shows.
let fontsLoaded = false;
async function resync() {
    if (!token)
        return;
    try {
        const eventsBefore = labelEvents;
        const [who, labels, styleValue, deviceValue, write] = await Promise.all([
            api('GET', '/whoami'), api('GET', '/labels?bitmap=1'), api('GET', '/style'), api('GET', '/device'),
            api('GET', '/write'),
        ]);
        showIdentity(who);
        takeLabels(labels.labels, eventsBefore);
        showStyle(styleValue);
        showDevice(deviceValue);
        showWrite(write, true);
        if (!fontsLoaded) {
            showFonts((await api('GET', '/fonts')).faces);
            fontsLoaded = true;
        }
        hideMessage('load');
        refreshOpenPanels(); // what changed while the stream was down
    } catch (error) {
        if (!(error instanceof TokenRefused))
            showMessage(`Cannot load the labels: ${error.message}`, 'error', 'load');
    }
}

// ---------------------------------------------------------------------------

function start() {
    takeTokenFromAddress();
    // Nothing works without a token: the dialog stays until one is entered.
    $('token-dialog').addEventListener('cancel', (event) => event.preventDefault());
    $('token-dialog').addEventListener('close', () => {
        if (tokenPrompt)
            $('token-dialog').showModal();
    });
    $('message-close').addEventListener('click', () => hideMessage());
    $('write').addEventListener('click', startWrite);
    $('read').addEventListener('click', readBack);
    $('device-address').addEventListener('submit', setDeviceAddress);
    $('import').addEventListener('click', () => $('import-file').click());
    $('import-file').addEventListener('change', (event) => {
        const file = event.target.files[0];
        event.target.value = '';
        if (file)
            importFile(file);
    });
    $('export').addEventListener('click', exportFile);
    $('show-preview').addEventListener('click', () => showPicture('preview'));
    $('show-snapshot').addEventListener('click', () => showPicture('snapshot'));
    $('picture-close').addEventListener('click', closePicture);
    $('picture-dialog').addEventListener('cancel', (event) => {
        event.preventDefault();
        closePicture();
    });
    $('search').addEventListener('input', applySearch);
    wireMemory();
    // Ctrl+S (Cmd+S) writes, as Write does, wherever the focus is. Ctrl+Z
    // undoes the last change made here, except in a text being typed, where
    // it is the browser's own undo of the typing.
    document.addEventListener('keydown', (event) => {
        if (!(event.ctrlKey || event.metaKey) || event.altKey)
            return;
        const key = event.key.toLowerCase();
        if (key === 's') {
            event.preventDefault();
            if (!document.querySelector('dialog[open]') && allows('operator'))
                startWrite();
        } else if (key === 'z' && !event.shiftKey && !typingIn(event.target) && !document.querySelector('dialog[open]')) {
            event.preventDefault();
            undo();
        }
    });
    wireStyle();
    const top = document.querySelector('.top');
    new ResizeObserver(() => document.documentElement.style.setProperty('--top-height', `${top.offsetHeight}px`))
        .observe(top);
    followEvents();
}

start();
