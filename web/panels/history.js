// The history of writes to the device, newest first: each opens to the slots
// it changed, and may be reverted to after a question naming what changes.
import {api} from '../shared/api.js';
import {$} from '../shared/dom.js';
import {on} from '../shared/state.js';
import {changesBetween, currentValues, labelCount, sendEdits, sourceOf} from './labels.js';
import {cell, changeItem, clearProblem, confirmAction, formatTime, openPanel, panelProblem, refreshPanel,
        reportApplied, rowButton, wirePanel} from './panel.js';
import {pushUndo} from './undo.js';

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

// What changed while the stream was down (or a write ended), if the panel is open.
export function refreshHistory() {
    refreshPanel('history', () => loadHistory());
}

export function wireHistory() {
    $('open-history').addEventListener('click', () => openPanel('history', () => loadHistory()));
    wirePanel('history');
    $('history-more').addEventListener('click', () => loadHistory(true));
    on('write', (value) => {
        if (value.state !== 'running')
            refreshHistory();
    });
}
