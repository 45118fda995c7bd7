// The switchers of a server of several: a tab for each, with its state and
// its pending count, that chooses the one every other panel shows, and an
// overview of all of them (connected, pending, last write, wear, held) kept
// up to date from the events of every switcher. A server of one shows
// neither.
import {serverApi} from '../shared/api.js';
import {$, clockTime, reportError} from '../shared/dom.js';
import {keepSwitcher, on, settleSwitcher, switcher} from '../shared/state.js';
import {sendEdits} from './labels.js';

// The events of a write come after every page: the list is asked for again
// at most this often while they come.
const OVERVIEW_REFRESH_MS = 400;

let switchers = []; // as GET /api/v1/devices lists them
let refreshTimer = 0;

function connectionText(entry) {
    if (!entry.configured)
        return 'No address';
    if (!entry.connected)
        return 'Not connected';
    return entry.busy ? 'Connected, writing' : 'Connected';
}

function pendingText(entry) {
    return entry.pending ? `${entry.pending} to write` : 'all written';
}

// The last write and its result: "write 7 (changed labels): done".
function lastWriteText(write) {
    if (!write || !write.id)
        return 'no write yet';
    const mode = write.mode === 'full' ? 'every label' : 'changed labels';
    return `write ${write.id} (${mode}${write.auto ? ', automatic' : ''}): ${write.state}` +
           (write.message ? `: ${write.message}` : '');
}

function heldText(entry) {
    if (!entry.held)
        return 'not held';
    return entry.heldUntil ? `held until ${clockTime(entry.heldUntil)}` : 'held';
}

function dotClass(entry) {
    return `state-dot ${entry.connected ? 'good' : 'bad'}`;
}

// Shows the switcher `name` instead: the edit being typed goes to the one
// shown first, then the page loads again for the other, so that nothing of
// one (its undo steps, its edits on their way) can reach another.
async function choose(name) {
    if (name === switcher.name)
        return;
    try {
        await sendEdits();
    } catch (error) {
        reportError('Saving the edit', error);
        return;
    }
    keepSwitcher(name);
    location.reload();
}

function renderTabs() {
    const tabs = $('switcher-tabs');
    tabs.replaceChildren(...switchers.map((entry) => {
        const tab = document.createElement('button');
        tab.type = 'button';
        tab.className = 'switcher-tab';
        tab.setAttribute('role', 'tab');
        tab.dataset.device = entry.name;
        tab.dataset.connected = String(Boolean(entry.connected));
        tab.dataset.pending = String(entry.pending || 0);
        const chosen = entry.name === switcher.name;
        tab.setAttribute('aria-selected', String(chosen));
        tab.tabIndex = chosen ? 0 : -1;
        tab.title = `${entry.name}: ${connectionText(entry)}, ${pendingText(entry)}`;
        const name = document.createElement('span');
        name.className = dotClass(entry);
        name.textContent = entry.name;
        const pending = document.createElement('span');
        pending.className = 'switcher-pending';
        pending.textContent = String(entry.pending || 0);
        pending.setAttribute('aria-label', pendingText(entry));
        tab.append(name, ' ', pending);
        tab.addEventListener('click', () => choose(entry.name));
        return tab;
    }));
}

function overviewLine(term, value, key) {
    const line = document.createElement('div');
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dd.dataset.field = key;
    line.append(dt, dd);
    return line;
}

// What the folded overview still says: how many are not connected, how many to write.
function overviewSummary() {
    const away = switchers.filter((entry) => !entry.connected).length;
    const pending = switchers.reduce((sum, entry) => sum + (entry.pending || 0), 0);
    return `${switchers.length}: ${away ? `${away} not connected` : 'all connected'}, ` +
           `${pending ? `${pending} to write` : 'all written'}`;
}

function renderOverview() {
    $('overview-summary').textContent = overviewSummary();
    $('overview-list').replaceChildren(...switchers.map((entry) => {
        const card = document.createElement('li');
        card.className = 'switcher-card';
        card.dataset.device = entry.name;
        card.dataset.connected = String(Boolean(entry.connected));
        card.classList.toggle('chosen', entry.name === switcher.name);
        const head = document.createElement('button');
        head.type = 'button';
        head.className = dotClass(entry);
        head.textContent = entry.name;
        head.title = entry.name === switcher.name ? 'The switcher shown' : `Show ${entry.name}`;
        head.addEventListener('click', () => choose(entry.name));
        const facts = document.createElement('dl');
        const write = entry.lastWrite;
        facts.append(overviewLine('State', connectionText(entry), 'connected'),
            overviewLine('Pending', pendingText(entry), 'pending'),
            overviewLine('Last write', lastWriteText(write), 'last-write'),
            overviewLine('Wear', entry.wear && entry.wear.summary ? entry.wear.summary : 'no recognised chip', 'wear'),
            overviewLine('Writes', heldText(entry), 'held'));
        if (write && write.state === 'failed')
            card.classList.add('failed');
        card.append(head, facts);
        return card;
    }));
}

function render() {
    const several = switchers.length > 1;
    $('switcher-tabs').hidden = !several;
    $('overview').hidden = !several;
    if (!several)
        return;
    renderTabs();
    renderOverview();
}

// Takes GET /api/v1/devices: settles which switcher the page shows and draws
// the chooser and the overview. Answers the name of the one shown.
export function takeSwitchers(list) {
    switchers = list.devices || [];
    const name = settleSwitcher(switchers.map((entry) => entry.name));
    render();
    return name;
}

async function refreshSwitchers() {
    refreshTimer = 0;
    try {
        switchers = (await serverApi('GET', '/devices')).devices || [];
        // The switcher shown stays until the page loads again.
        switcher.several = switchers.length > 1;
        render();
    } catch (error) {
        reportError('The switchers', error);
    }
}

// What an event of any switcher changes in the overview: its connection,
// its write and its wear at once; its pending count and its hold from the
// list, asked for again soon. An event of a switcher the list does not have
// (one added since) has the list asked for too; a server of one asks never.
function takeEvent({type, value}) {
    if (!value || value.device === undefined)
        return;
    const entry = switchers.find((candidate) => candidate.name === value.device);
    if (entry) {
        if (type === 'device') {
            for (const key of ['connected', 'busy', 'configured', 'flash', 'silence'])
                if (key in value)
                    entry[key] = value[key];
        } else if (type === 'write') {
            entry.lastWrite = value;
        } else if (type === 'wear' && value.summary !== undefined) {
            entry.wear = value;
        }
        render();
    }
    if (!refreshTimer && (switcher.several || !entry))
        refreshTimer = setTimeout(refreshSwitchers, OVERVIEW_REFRESH_MS);
}

export function wireSwitchers() {
    on('switchers', takeEvent);
    // Arrows move between the tabs, as in any tab list.
    $('switcher-tabs').addEventListener('keydown', (event) => {
        if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight')
            return;
        const tabs = [...$('switcher-tabs').querySelectorAll('.switcher-tab')];
        const at = tabs.indexOf(document.activeElement);
        if (at < 0)
            return;
        const next = tabs[(at + (event.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
        next.focus();
        event.preventDefault();
    });
}
