// Undo: the changes made from this page, the last one on top. Each holds, for
// every label it changed, the label before it and after it.
import {api} from '../shared/api.js';
import {$, reportError, showMessage} from '../shared/dom.js';
import {isLive} from '../shared/state.js';
import {labelCount, observeEdits, sameValue, scheduleRefresh, sendEdits, sourceOf, valueOf} from './labels.js';

const UNDO_STEPS = 20; // changes made here that Undo can take back

const undoSteps = [];
let undoing = false;

export function pushUndo(what, changes, tile = null) {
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
export async function undo() {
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
        if (!isLive())
            scheduleRefresh();
    } catch (error) {
        reportError('Undo', error);
    }
    undoing = false;
    showUndo();
}

export function wireUndo() {
    observeEdits({
        started: editUndoStep,
        answered: (step, label) => {
            step.changes.get(step.tile.slot).after = valueOf(label);
        },
    });
    $('undo').addEventListener('click', undo);
    showUndo();
}
