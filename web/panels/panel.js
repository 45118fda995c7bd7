// What the panels of the server's memory share (shows, history, audit): the
// dialog each opens in, kept up to date while open; its lists and their row
// buttons; a label's value as a list shows it; the question before a change;
// the word after a batch of labels was applied and its write started.
import {ApiError, TokenRefused} from '../shared/api.js';
import {$, askInDialog, showMessage} from '../shared/dom.js';
import {isLive} from '../shared/state.js';
import {showWrite} from './device.js';
import {labelCount, scheduleRefresh} from './labels.js';

const CHANGES_LISTED = 12;   // changes a confirmation lists by name
const PANEL_REFRESH_MS = 300;

// A time from the server (UTC) in the browser's own time and manner.
export function formatTime(iso) {
    const date = new Date(iso);
    return Number.isNaN(date.getTime()) ? String(iso) : date.toLocaleString();
}

// A label's text in its colour: a swatch and the text in quotes.
export function valueElement(value) {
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

export function changeItem(source, before, after) {
    return [`${source}: `, valueElement(before), ' → ', valueElement(after)];
}

// Asks before a change: the question, a sentence, the changes by name (the
// first few) and the button that does it.
export function confirmAction({title, text, items = [], confirm}) {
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

export function panelProblem(panel, error) {
    if (error instanceof TokenRefused)
        return;
    $(`${panel}-problem`).textContent = error.message;
    $(`${panel}-problem`).hidden = false;
    if (!(error instanceof ApiError))
        console.error(error);
}

export function clearProblem(panel) {
    $(`${panel}-problem`).hidden = true;
}

export function rowButton(text, action, label, onClick, needs) {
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

export function cell(content, className = '') {
    const td = document.createElement('td');
    td.className = className;
    td.append(...[].concat(content));
    return td;
}

// The batch of a recall or a revert is answered; its write runs.
export function reportApplied(what, answer) {
    const changed = `${labelCount(answer.changed)} changed`;
    if (answer.write) {
        showMessage(`${what}: ${changed}, writing to the device.`, 'info');
        showWrite(answer.write);
    } else {
        showMessage(`${what}: ${changed}, not written: ${answer.writeRefused}. They stay to write.`, 'error');
    }
    if (!isLive())
        scheduleRefresh();
}

// Panels are modal dialogs, filled when opened and kept up to date by the
// stream's events while open.
const panelTimers = {};

// Opens the panel `name` (its dialog `name-dialog`, closed by `name-close`
// and Escape) and fills it.
export function openPanel(name, load) {
    const dialog = $(`${name}-dialog`);
    if (!dialog.open)
        dialog.showModal();
    load();
}

// Loads a panel again soon, once however many events ask for it.
export function refreshPanel(name, load) {
    if (!$(`${name}-dialog`).open)
        return;
    clearTimeout(panelTimers[name]);
    panelTimers[name] = setTimeout(load, PANEL_REFRESH_MS);
}

export function wirePanel(name) {
    $(`${name}-close`).addEventListener('click', () => $(`${name}-dialog`).close());
}
