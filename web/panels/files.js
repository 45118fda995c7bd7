// The label-set file: a CSV imported over the labels (one step of Undo), or
// the labels exported as one.
import {api, download, withLine} from '../shared/api.js';
import {$, reportError, showMessage, wireFileButton} from '../shared/dom.js';
import {isLive, on} from '../shared/state.js';
import {changesBetween, currentValues, labelsLoaded, scheduleRefresh, sendEdits} from './labels.js';
import {pushUndo} from './undo.js';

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
        if (!isLive())
            scheduleRefresh(); // else each changed label comes as an event
    } catch (error) {
        reportError(file.name, withLine(error));
    }
}

export function wireFiles() {
    wireFileButton('import', 'import-file', importFile);
    $('export').addEventListener('click', () =>
        download('/labels.csv', 'labels.csv').catch((error) => reportError('Export', error)));
    on('labels', () => {
        $('import').disabled = !labelsLoaded();
        $('export').disabled = !labelsLoaded();
    });
}
