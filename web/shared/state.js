// What every panel of the page shares: the switcher it shows, the access
// token and its role, whether the event stream is live, and the notices the
// panels and the stream pass to each other. It knows no element of the page.

const TOKEN_KEY = 'panelmark-token';

// The switcher the page shows. A server of one has its routes as the API's
// own (/api/v1/labels); the page of a server of several shows one of them,
// under its name (/api/v1/devices/NAME/labels). Every request of a panel
// goes through switcherPath, and the stream's events reach the panels only
// for this switcher (shared/events.js).
const SWITCHER_KEY = 'panelmark-switcher';

// The one asked for: the address's #device=NAME, else the one this browser
// showed last. Until the server's list is known the page takes it as said.
function askedSwitcher() {
    const match = /(?:^#|&)device=([^&]*)/.exec(location.hash);
    if (match)
        return decodeURIComponent(match[1]);
    try {
        return localStorage.getItem(SWITCHER_KEY) || '';
    } catch (error) {
        return ''; // storage refused: the address alone keeps the choice
    }
}

export const switcher = {name: askedSwitcher() || 'default', several: false};

export function switcherPath(path) {
    return switcher.name === 'default' ? path : `/devices/${encodeURIComponent(switcher.name)}${path}`;
}

// Takes the server's list of switcher names and settles on one of them: the
// one asked for while the server has it, else `default`, else the first.
// With several, the address and this browser keep the choice.
export function settleSwitcher(names) {
    const asked = askedSwitcher();
    switcher.several = names.length > 1;
    switcher.name = names.includes(asked) ? asked : names.includes('default') ? 'default' : names[0] || 'default';
    if (switcher.several)
        keepSwitcher(switcher.name);
    return switcher.name;
}

// Keeps `name` as the choice, in the address (a reload or a bookmark shows it
// again) and in this browser.
export function keepSwitcher(name) {
    const rest = location.hash.replace(/^#/, '').split('&').filter((part) => part && !part.startsWith('device='));
    history.replaceState(null, '', `${location.pathname}${location.search}#${[`device=${encodeURIComponent(name)}`,
        ...rest].join('&')}`);
    try {
        localStorage.setItem(SWITCHER_KEY, name);
    } catch (error) {
        // storage refused: the address keeps it
    }
}

// The access token, kept for the browser tab's life (never in a cookie).
let token = sessionStorage.getItem(TOKEN_KEY) || '';

export function currentToken() {
    return token;
}

export function setToken(value) {
    token = value.trim();
    if (token)
        sessionStorage.setItem(TOKEN_KEY, token);
    else
        sessionStorage.removeItem(TOKEN_KEY);
}

// The signed-in token's role; until the server has said, the page is a viewer's.
export const ROLES = ['viewer', 'operator', 'admin'];
let role = 'viewer';

export function setRole(value) {
    role = ROLES.includes(value) ? value : 'viewer';
    return role;
}

export function allows(needed) {
    return ROLES.indexOf(role) >= ROLES.indexOf(needed);
}

// Whether the event stream is open: while it is not, what the page shows may
// be old, and a panel asks the server where the stream would have told it.
let live = false;

export function isLive() {
    return live;
}

export function setLive(value) {
    live = value;
    emit('live', value);
}

// Notices by type, delivered in the order the listeners were added:
// - the stream's events, their value as the server sent it: `label`,
//   `style`, `write`, `shows`, `device` (docs/API.md, Events);
// - `switchers`: every event of every switcher, as {type, value}, for the
//   overview of all of them;
// - the page's own: `live` (the stream opened, true, or closed, false),
//   `role` (the token's role is known), `labels` (a list of labels was taken).
const listeners = new Map();

export function on(type, listener) {
    if (!listeners.has(type))
        listeners.set(type, []);
    listeners.get(type).push(listener);
}

export function emit(type, value) {
    for (const listener of listeners.get(type) || [])
        listener(value);
}
