// What every panel of the page shares: the switcher it shows, the access
// token and its role, whether the event stream is live, and the notices the
// panels and the stream pass to each other. It knows no element of the page.

const TOKEN_KEY = 'panelmark-token';

// The switcher the page shows. Today the server drives one, `default`,
// whose routes are the API's own (/api/v1/labels); any other's are under its
// name (/api/v1/devices/NAME/labels). Every request of a panel goes through
// switcherPath, so that showing another switcher changes this module only.
export const switcher = {name: 'default'};

export function switcherPath(path) {
    return switcher.name === 'default' ? path : `/devices/${encodeURIComponent(switcher.name)}${path}`;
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
