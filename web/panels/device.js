// The device and its writes: its state, address, chip, link and flash in the
// bar; Write (what changed, or every label after a question), its progress,
// and Read back in the tool bar; the address form for an administrator.
import {api} from '../shared/api.js';
import {$, askInDialog, clockTime, reportError, showMessage} from '../shared/dom.js';
import {isLive, on} from '../shared/state.js';
import {labelEventCount, scheduleRefresh, sendEdits, takeLabels} from './labels.js';

// While the stream is down, a running write is followed by asking for it.
const WRITE_POLL_MS = 1000;

const LINK_COUNTERS = [
    ['recoveredWrites', 'recovered writes'], ['writeFailures', 'write failures'],
    ['readFailures', 'read failures'], ['staleDatagrams', 'stale datagrams'],
    ['resentReads', 'resent reads'], ['restartedReads', 'restarted reads'],
];

// How often the device is asked for again while it does not answer.
const SILENCE_REFRESH_MS = 5000;

let device = null;
let silenceTimer = 0;
let writeState = {state: 'none'};
let reading = false;
let writePoll = 0;

export function showDevice(value) {
    // The labels' states follow the device: when it goes, comes back or its
    // flash is judged again, they are asked for again.
    if (device && (device.connected !== value.connected || device.flash !== value.flash))
        scheduleRefresh();
    device = value;
    // Only the server's own answer says them; the stream's device events leave them as they were.
    if ('insecure' in value)
        $('insecure-banner').hidden = !value.insecure;
    if ('database' in value) {
        const warnings = value.database.warnings || [];
        $('database-banner').hidden = !warnings.length;
        $('database-warnings').textContent = warnings.join(' ');
    }
    const incomplete = value.flash === 'incomplete';
    $('flash-banner').hidden = !incomplete;
    $('flash-problem').textContent = incomplete ? (value.flashProblem || 'Write every label to make it whole.') : '';
    // The editor's caption: the address, and " - Connected" when the chip answered.
    document.title = `Panelmark - ${value.configured ? value.address : 'No device configured'}` +
        `${value.connected ? ' - Connected' : ''}`;
    // Without the stream the device's state is the last one known, and may be old.
    const live = isLive();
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
    $('device-link').textContent = value.silence ? `Link: ${silenceText(value)}`
        : `Link: ${nonZero.length ? nonZero.join(', ') : 'no errors'}`;
    $('device-link').title = `Link since the server started: ${counts.join(', ')}`;
    // While it is silent the failures go on without an event: asked again now and then.
    if (value.silence && !silenceTimer)
        silenceTimer = setTimeout(() => {
            silenceTimer = 0;
            api('GET', '/device').then(showDevice).catch(() => {});
        }, SILENCE_REFRESH_MS);
    showWear(value.wear);
    enableControls();
}

// "not answering at 127.0.0.2:21248 since 10:42:05 (4 writes failed)", in
// this browser's time (with the date when it is not today's).
function silenceText(value) {
    const failed = value.silence.writesFailed;
    return `not answering at ${value.address}:${value.port} since ${clockTime(value.silence.since)} ` +
        `(${failed} ${failed === 1 ? 'write' : 'writes'} failed)`;
}

// The flash's wear: the busiest page's erases, their rate, and the life they
// leave at the last day's rate once the ledger has counted a day (before,
// what it counted and no projection), the endurance warnings, and until when
// the writes the server starts on its own wait for the budget of erases.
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
        const span = hours <= 1 ? 'hour' : `${hours} hours`;
        const rate = `${page.recentErases} in the last ${span} (${page.erasesPerHour} an hour)`;
        const life = wear.countedHours < wear.projectionHours
            ? `${rate}; no life projected before a day is counted (${Math.floor(wear.countedHours * 10) / 10} of `
                + `${wear.projectionHours} hours)`
            : page.lifeYears == null ? 'none erased in the last 24 hours'
                : `${rate}: ${page.lifeYears.toFixed(1)} years left at that rate`;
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

function showLive(live) {
    if (device)
        showDevice(device);
    else
        $('device-state').textContent = live ? 'Connected to the server' : 'Connecting to the server…';
    pollWrite();
}

function writeRunning() {
    return writeState.state === 'running';
}

// The controls that need the device and nothing else of it running: Write,
// Read back and the picture of the flash.
function enableControls() {
    const connected = Boolean(device && device.connected);
    const idle = !writeRunning() && !reading;
    $('write').disabled = !connected || !idle;
    $('write').title = connected ? '' : 'No device answers';
    $('read').disabled = !connected || !idle;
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

export function showWrite(value, fresh = false) {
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
        status.textContent = `Write failed: ${value.message || 'the server gave no reason.'}` + heldText(value.inFlash);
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

// What a failed write left in the flash, from its counts by label; the
// labels' own marks say which.
function heldText(held) {
    if (!held || !(held.erased || held.unknown))
        return '';
    const parts = [];
    if (held.written)
        parts.push(`${held.written} as written`);
    if (held.erased)
        parts.push(`${held.erased} erased`);
    if (held.old)
        parts.push(`${held.old} as before`);
    if (held.unknown)
        parts.push(`${held.unknown} not known`);
    return ` Of the labels the flash holds ${parts.join(', ')}; write again once the device answers.`;
}

// Follows a running write by asking while the stream cannot tell.
function pollWrite() {
    clearTimeout(writePoll);
    if (!writeRunning() || isLive())
        return;
    writePoll = setTimeout(async () => {
        try {
            showWrite(await api('GET', '/write'));
        } catch (error) {
            pollWrite();
        }
    }, WRITE_POLL_MS);
}

// Write, the button or Ctrl+S: what the radio buttons say, every label only
// once the operator confirmed that it erases the flash first.
export async function startWrite() {
    if ($('write').disabled)
        return;
    const mode = document.querySelector('input[name="write-mode"]:checked').value;
    if (mode === 'full' && !(await askInDialog('full-write')))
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
        const eventsBefore = labelEventCount();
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

export function wireDevice() {
    $('write').addEventListener('click', startWrite);
    $('read').addEventListener('click', readBack);
    $('device-address').addEventListener('submit', setDeviceAddress);
    on('device', showDevice);
    on('write', (value) => showWrite(value));
    on('live', showLive);
    on('labels', enableControls);
}
