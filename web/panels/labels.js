// The labels of the 99 sources: their tiles in the window's sections and
// groups, the selected one in the preview, the count beside Write and the
// search box. The other panels reach the labels through what this module
// exports, never through a tile's elements.
import {api} from '../shared/api.js';
import {$, reportError, sleep} from '../shared/dom.js';
import {emit, on} from '../shared/state.js';
import {drawLabel} from './label-picture.js';
import {captionOf, labelEventCount, Tile} from './tiles.js';

export {labelEventCount};

// Edits still on their way when Write is pressed get this long to arrive.
const SEND_BEFORE_WRITE_MS = 3000;

const SECTIONS = [
    ['inputs', 'Inputs'],
    ['clips', 'Clips'],
    ['buses', 'Buses'],
    ['aux', 'Aux'],
    ['boards', 'Input boards'],
];

const tiles = new Map(); // slot -> Tile
let selected = null;     // the tile in the preview

const tileHooks = {
    focused: (tile) => select(tile),
    drawn: (tile) => {
        if (selected === tile)
            showPreview();
        countPending();
    },
    editStarted: () => null,
    editAnswered: () => {},
};

// Who records the tiles' edits (Undo): started(tile) at an edit's first key
// returns its record, answered(record, label) takes each answer to it.
export function observeEdits({started, answered}) {
    tileHooks.editStarted = started;
    tileHooks.editAnswered = answered;
}

// A label's text and colour, the colour in capitals.
export const valueOf = (label) => ({text: label.text, colour: String(label.colour || '').toUpperCase()});
export const sameValue = (a, b) => Boolean(a && b) && a.text === b.text &&
                                   String(a.colour || '').toUpperCase() === String(b.colour || '').toUpperCase();
export const labelCount = (n) => (n === 1 ? '1 label' : `${n} labels`);

export function labelsLoaded() {
    return tiles.size > 0;
}

export function sourceOf(slot) {
    const tile = tiles.get(slot);
    return tile ? tile.source : `slot ${slot}`;
}

// Every source by slot, in slot order.
export function sources() {
    return [...tiles.values()].map((tile) => ({slot: tile.slot, source: tile.source}));
}

// The labels as this page knows them, by slot.
export function currentValues() {
    return new Map([...tiles.values()].map((tile) => [tile.slot, valueOf(tile.label)]));
}

// What changes from `before` (slot -> value) to the list `labels`.
export function changesBetween(before, labels) {
    const changes = new Map();
    for (const label of labels) {
        const was = before.get(label.slot);
        if (was && !sameValue(was, label))
            changes.set(label.slot, {before: was, after: valueOf(label)});
    }
    return changes;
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
            const tile = new Tile(label, tileHooks);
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
// state, except for tiles whose events are newer than the list's request
// (eventsBefore: labelEventCount() when it was asked for).
export function takeLabels(labels, eventsBefore) {
    if (tiles.size === 0)
        buildTiles(labels);
    for (const label of labels) {
        const tile = tiles.get(label.slot);
        if (tile && tile.lastEvent <= eventsBefore)
            tile.receive(label);
    }
    emit('labels');
}

let refreshTimer = 0;
let refreshing = null;

async function refreshLabels() {
    const eventsBefore = labelEventCount();
    const answer = await api('GET', '/labels?bitmap=1');
    takeLabels(answer.labels, eventsBefore);
}

// Asks for every label soon, once however many changes ask for it.
export function scheduleRefresh() {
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

// Sends what is still being typed, so that a write (or a change of many
// labels) includes it.
export async function sendEdits() {
    for (const tile of tiles.values())
        tile.flush();
    const until = performance.now() + SEND_BEFORE_WRITE_MS;
    while ([...tiles.values()].some((tile) => tile.sending()) && performance.now() < until)
        await sleep(20);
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
        let erased = 0;
        for (const tile of tiles.values()) {
            counts[tile.label.state] = (counts[tile.label.state] || 0) + 1;
            erased += tile.label.flash === 'erased' ? 1 : 0;
        }
        const parts = [];
        if (erased)
            parts.push(erased === 1 ? '1 label erased on the device' : `${erased} labels erased on the device`);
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
        element.dataset.erased = erased;
        applySearch();
    });
}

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

export function wireLabels() {
    $('search').addEventListener('input', applySearch);
    on('label', (label) => {
        const tile = tiles.get(label.slot);
        if (tile)
            tile.receive(label, label.origin || 'api');
    });
    on('role', () => {
        for (const tile of tiles.values())
            tile.allowEdits();
    });
}
