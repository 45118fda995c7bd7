// The page of panelmark-server: the labels of the 99 sources, the style they
// share, writes to the device and the live stream of changes made elsewhere.
// Plain JavaScript modules for evergreen browsers, served as they are; it
// loads nothing but the server's API. This module puts the panels together:
// each panel is a module of panels/, over what shared/ holds for all of them.
import {api, download, serverApi, TokenRefused} from './shared/api.js';
import {$, hideMessage, reportError, showMessage, wireMessages} from './shared/dom.js';
import {followEvents} from './shared/events.js';
import {allows, currentToken} from './shared/state.js';
import {refreshAudit, wireAudit} from './panels/audit.js';
import {showDevice, showWrite, startWrite, wireDevice} from './panels/device.js';
import {wireFiles} from './panels/files.js';
import {refreshHistory, wireHistory} from './panels/history.js';
import {labelEventCount, labelsLoaded, takeLabels, wireLabels} from './panels/labels.js';
import {wirePictures} from './panels/pictures.js';
import {refreshShows, wireShows} from './panels/shows.js';
import {showFonts, showStyle, wireStyle} from './panels/style.js';
import {takeSwitchers, wireSwitchers} from './panels/switchers.js';
import {showIdentity, wireTokens} from './panels/tokens.js';
import {showTsl, wireTsl} from './panels/tsl.js';
import {undo, wireUndo} from './panels/undo.js';

// Loads everything the page shows.
let fontsLoaded = false;
async function resync() {
    if (!currentToken())
        return;
    try {
        // Which switcher the page shows, before anything of it is asked for.
        takeSwitchers(await serverApi('GET', '/devices'));
        const eventsBefore = labelEventCount();
        const [who, labels, styleValue, deviceValue, write] = await Promise.all([
            serverApi('GET', '/whoami'), api('GET', '/labels?bitmap=1'), api('GET', '/style'), api('GET', '/device'),
            api('GET', '/write'),
        ]);
        showIdentity(who);
        takeLabels(labels.labels, eventsBefore);
        showStyle(styleValue);
        showDevice(deviceValue);
        showTsl(deviceValue.tsl, deviceValue.routers);
        showWrite(write, true);
        if (!fontsLoaded) {
            showFonts((await serverApi('GET', '/fonts')).faces);
            fontsLoaded = true;
        }
        hideMessage('load');
        // What changed while the stream was down.
        refreshShows();
        refreshHistory();
        refreshAudit();
    } catch (error) {
        if (!(error instanceof TokenRefused))
            showMessage(`Cannot load the labels: ${error.message}`, 'error', 'load');
    }
}

// Whether Ctrl+Z there belongs to the browser: a text being typed.
function typingIn(element) {
    if (!element)
        return false;
    if (element.isContentEditable || element.tagName === 'TEXTAREA' || element.tagName === 'SELECT')
        return true;
    return element.tagName === 'INPUT' &&
           !['checkbox', 'radio', 'color', 'button', 'submit', 'reset', 'file', 'range'].includes(element.type);
}

// Ctrl+S (Cmd+S) writes, as Write does, wherever the focus is. Ctrl+Z undoes
// the last change made here, except in a text being typed, where it is the
// browser's own undo of the typing.
function wireShortcuts() {
    document.addEventListener('keydown', (event) => {
        if (!(event.ctrlKey || event.metaKey) || event.altKey)
            return;
        const key = event.key.toLowerCase();
        if (key === 's') {
            event.preventDefault();
            if (!document.querySelector('dialog[open]') && allows('operator'))
                startWrite();
        } else if (key === 'z' && !event.shiftKey && !typingIn(event.target) && !document.querySelector('dialog[open]')) {
            event.preventDefault();
            undo();
        }
    });
}

// On a phone the tool bars are folded behind Tools (app.css), so that the
// labels come first; elsewhere the control is not shown.
function wireToolsFold() {
    const toggle = $('tools-toggle');
    toggle.addEventListener('click', () => {
        const open = document.querySelector('.top').classList.toggle('tools-open');
        toggle.setAttribute('aria-expanded', String(open));
    });
}

function start() {
    wireTokens();
    wireMessages();
    // The order of the panels is the order in which each hears an event.
    wireLabels();
    wireStyle();
    wireDevice();
    wireTsl();
    wireFiles();
    wirePictures();
    wireUndo();
    wireShows();
    wireHistory();
    wireAudit();
    wireSwitchers();
    // The backup is the server's whole database, not a panel's.
    $('backup').addEventListener('click', () =>
        download('/backup', 'panelmark.db', serverApi).catch((error) => reportError('Backup', error)));
    wireShortcuts();
    wireToolsFold();
    const top = document.querySelector('.top');
    new ResizeObserver(() => document.documentElement.style.setProperty('--top-height', `${top.offsetHeight}px`))
        .observe(top);
    followEvents({
        opened: resync, // what happened before the stream opened
        failed: () => {
            if (!labelsLoaded())
                resync(); // show what can be shown, and why not
        },
    });
}

start();
