// The audit: every change of a label or of the style, newest first, filtered
// by slot, origin and time, a page at a time, and exported as CSV.
import {api, download} from '../shared/api.js';
import {$} from '../shared/dom.js';
import {on} from '../shared/state.js';
import {sources} from './labels.js';
import {cell, clearProblem, formatTime, openPanel, panelProblem, refreshPanel, valueElement,
        wirePanel} from './panel.js';

const AUDIT_PAGE = 50;    // entries of one page of the audit
const AUDIT_SINCE_H = 24; // the audit opens on the last day

// The newest first: the `before` of each page up to the one shown (0: the newest).
let auditPages = [0];
let auditNext = null;

// The style as one line.
function styleLine(style) {
    if (!style)
        return '—';
    return `${style.font} ${style.size}${style.bold ? ' bold' : ''}, adjust ${style.adjust}` +
           (style.fixed ? `, width ${style.width}` : ', width to fit');
}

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
        slots.append(...sources().map(({slot, source}) => new Option(`${slot} ${source}`, slot)));
    if (!$('audit-since').value && !$('audit-until').value)
        $('audit-since').value = localInputValue(new Date(Date.now() - AUDIT_SINCE_H * 3600 * 1000));
    auditPages = [0];
    openPanel('audit', loadAudit);
}

function exportAudit(event) {
    event.preventDefault();
    download(`/audit.csv?${auditQuery()}`, 'audit.csv').catch((error) => panelProblem('audit', error));
}

// What changed while the stream was down, if the panel is open.
export function refreshAudit() {
    refreshPanel('audit', loadAudit);
}

export function wireAudit() {
    $('open-audit').addEventListener('click', openAudit);
    wirePanel('audit');
    $('audit-filter').addEventListener('submit', filterAudit);
    $('audit-newer').addEventListener('click', () => auditPage(-1));
    $('audit-older').addEventListener('click', () => auditPage(1));
    $('audit-csv').addEventListener('click', exportAudit);
    on('label', auditChanged);
    on('style', auditChanged);
}
