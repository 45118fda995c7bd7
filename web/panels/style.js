// The style every label shares: font, size, bold, adjustment and the
// background's width, changed by an administrator.
import {api} from '../shared/api.js';
import {$, hideMessage, reportError, showMessage} from '../shared/dom.js';
import {isLive, on} from '../shared/state.js';
import {scheduleRefresh} from './labels.js';

// A typed number (size, adjust, width) is sent after this pause.
const STYLE_PAUSE_MS = 400;

// The style's number fields by name; their ranges are the inputs' min and max.
const STYLE_NUMBERS = {size: 'Size', adjust: 'Adjust', width: 'Bkgd width'};

let style = null;
const styleTimers = {};

function styleControl(field) {
    return $(`style-${field}`);
}

export function showStyle(value) {
    style = value;
    const font = styleControl('font');
    if (![...font.options].some((option) => option.value === value.font))
        font.append(new Option(value.font, value.font));
    font.value = value.font;
    styleControl('bold').checked = value.bold;
    styleControl('fixed').checked = value.fixed;
    for (const field of Object.keys(STYLE_NUMBERS)) {
        const input = styleControl(field);
        // A number being typed stays as it is until it is sent.
        if (document.activeElement === input && styleTimers[field])
            continue;
        input.value = value[field];
        markNumber(input, '');
    }
    for (const control of $('style').querySelectorAll('input, select'))
        control.disabled = control.id === 'style-width' && !value.fixed;
}

export function showFonts(faces) {
    const font = styleControl('font');
    font.replaceChildren(...faces.map((face) => new Option(face, face)));
    if (style)
        showStyle(style);
}

function markNumber(input, problem) {
    input.setCustomValidity(problem);
    input.classList.toggle('invalid', Boolean(problem));
    if (problem)
        showMessage(problem, 'error', input.id);
    else
        hideMessage(input.id);
}

// A whole number in its range, or null with the reason shown.
function numberOf(field) {
    const input = styleControl(field);
    const [min, max] = [Number(input.min), Number(input.max)];
    const value = Number(input.value);
    if (input.value.trim() === '' || !Number.isInteger(value) || value < min || value > max) {
        markNumber(input, `${STYLE_NUMBERS[field]} is a whole number from ${min} to ${max}.`);
        return null;
    }
    markNumber(input, '');
    return value;
}

async function putStyle(fields) {
    try {
        showStyle(await api('PUT', '/style', {json: fields}));
        if (!isLive())
            scheduleRefresh(); // else the stream's style event asks for the labels
    } catch (error) {
        reportError('Style', error);
        if (style)
            showStyle(style);
    }
}

function sendNumber(field) {
    clearTimeout(styleTimers[field]);
    styleTimers[field] = 0;
    const value = numberOf(field);
    if (value !== null && style && value !== style[field])
        putStyle({[field]: value});
}

export function wireStyle() {
    styleControl('font').addEventListener('change', (event) => putStyle({font: event.target.value}));
    styleControl('bold').addEventListener('change', (event) => putStyle({bold: event.target.checked}));
    styleControl('fixed').addEventListener('change', (event) => {
        styleControl('width').disabled = !event.target.checked;
        putStyle({fixed: event.target.checked});
    });
    for (const field of Object.keys(STYLE_NUMBERS)) {
        const input = styleControl(field);
        input.addEventListener('input', () => {
            clearTimeout(styleTimers[field]);
            styleTimers[field] = setTimeout(() => sendNumber(field), STYLE_PAUSE_MS);
        });
        input.addEventListener('change', () => sendNumber(field));
        input.addEventListener('keydown', (event) => {
            if (event.key === 'Enter') {
                event.preventDefault();
                sendNumber(field);
            }
        });
    }
    on('style', (value) => {
        showStyle(value);
        scheduleRefresh(); // every label's picture changes
    });
}
