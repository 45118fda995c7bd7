// What the panels share of the page itself: elements by id, the one message
// line under the tool bars, the questions asked in a dialog, the buttons that
// choose a file.
import {ApiError, TokenRefused} from './api.js';

const INFO_SHOWN_MS = 10000;

export const $ = (id) => document.getElementById(id);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A time the server gives ("2025-05-01T12:34:56Z") as the operator reads it
// on a clock: "14:34:56" in this browser's time, with the date before it
// when it is not today's.
export function clockTime(iso) {
    const when = new Date(iso);
    if (Number.isNaN(when.getTime()))
        return String(iso);
    const two = (n) => String(n).padStart(2, '0');
    const time = `${two(when.getHours())}:${two(when.getMinutes())}:${two(when.getSeconds())}`;
    return when.toDateString() === new Date().toDateString() ? time
        : `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${time}`;
}

// ---------------------------------------------------------------------------
// Messages

let infoTimer = 0;
let messageTopic = '';

// One message at a time; `topic` lets its cause take it back once it is mended.
export function showMessage(text, kind, topic = '') {
    clearTimeout(infoTimer);
    messageTopic = topic;
    $('message').hidden = false;
    $('message').className = `message ${kind}`;
    $('message-text').textContent = text;
    if (kind === 'info')
        infoTimer = setTimeout(hideMessage, INFO_SHOWN_MS);
}

export function hideMessage(topic) {
    if (topic === undefined || topic === messageTopic)
        $('message').hidden = true;
}

// Reports a failed request, unless it failed for its token (the dialog says so).
export function reportError(what, error) {
    if (error instanceof TokenRefused)
        return;
    showMessage(`${what}: ${error.message}`, 'error');
    if (!(error instanceof ApiError))
        console.error(error);
}

export function wireMessages() {
    $('message-close').addEventListener('click', () => hideMessage());
}

// A button that opens the hidden file input `input`; the file chosen goes to `take`.
export function wireFileButton(button, input, take) {
    $(button).addEventListener('click', () => $(input).click());
    $(input).addEventListener('change', (event) => {
        const file = event.target.files[0];
        event.target.value = '';
        if (file)
            take(file);
    });
}

// Shows the question of the dialog `name` (its form `name-form`, its
// button `name-cancel`); resolves true when the form is sent, false on
// Cancel or Escape. Cancel has the focus, so Enter alone changes nothing.
export function askInDialog(name) {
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
