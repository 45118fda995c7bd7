// Shows: the labels (and the style) saved under a name, recalled onto the
// device after a question naming what changes, renamed, exported, deleted,
// or made from a label-set file.
import {api, ApiError, download, withLine} from '../shared/api.js';
import {$, showMessage, wireFileButton} from '../shared/dom.js';
import {on} from '../shared/state.js';
import {labelCount, sendEdits, valueOf} from './labels.js';
import {cell, changeItem, clearProblem, confirmAction, formatTime, openPanel, panelProblem, refreshPanel,
        reportApplied, rowButton, wirePanel} from './panel.js';
import {pushUndo} from './undo.js';

let showsWaiting = null; // a list that came while a name was being changed
let shown = null; // the list as last loaded, with the changes the stream told since

async function loadShows() {
    try {
        showShows((await api('GET', '/shows')).shows);
    } catch (error) {
        panelProblem('shows', error);
    }
}

function showShows(list) {
    shown = list;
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
        panelProblem('shows', withLine(error));
    }
}

// A `shows` event: the one show saved, changed, renamed or deleted, applied
// to the list as loaded (in the server's order, by name). Before the list is
// first loaded there is nothing to apply it to: opening the panel loads it.
function applyShowChange({change, show}) {
    if (!shown || !show)
        return;
    const list = shown.filter((s) => s.id !== show.id);
    if (change !== 'deleted')
        list.push(show);
    list.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    showShows(list);
}

// What changed while the stream was down, if the panel is open.
export function refreshShows() {
    refreshPanel('shows', loadShows);
}

export function wireShows() {
    $('open-shows').addEventListener('click', () => openPanel('shows', loadShows));
    wirePanel('shows');
    $('show-save').addEventListener('submit', saveShow);
    wireFileButton('show-import', 'show-import-file', importShow);
    on('shows', applyShowChange);
}
