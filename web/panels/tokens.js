// The access token: taken from the page's address or asked for in its
// dialog, and the name and role the server knows it by. Every element with
// data-needs="operator" or data-needs="admin" is hidden while the role is
// below it (app.css, by the body's class role-viewer, role-operator or
// role-admin).
import {useTokenDialog} from '../shared/api.js';
import {$} from '../shared/dom.js';
import {currentToken, emit, ROLES, setRole, setToken} from '../shared/state.js';

let tokenPrompt = null; // the promise of the open token dialog

function takeTokenFromAddress() {
    const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
    if (!match)
        return;
    setToken(decodeURIComponent(match[1]));
    // The token must not stay in the address bar, the history or a bookmark;
    // the rest of the hash (the switcher shown) stays.
    const rest = location.hash.replace(/^#/, '').split('&').filter((part) => part && !part.startsWith('token='));
    history.replaceState(null, '', location.pathname + location.search + (rest.length ? `#${rest.join('&')}` : ''));
}

// Shows the token dialog (once, however many requests wait) and resolves when
// a token has been entered. A problem, when given, says why it asks again.
function askToken(problem) {
    const dialog = $('token-dialog');
    if (problem !== undefined) {
        $('token-problem').textContent = problem;
        $('token-problem').hidden = !problem;
    }
    if (!tokenPrompt) {
        tokenPrompt = new Promise((resolve) => {
            const form = $('token-form');
            form.onsubmit = (event) => {
                event.preventDefault();
                setToken($('token-input').value);
                if (!currentToken())
                    return;
                $('token-input').value = '';
                dialog.close();
                tokenPrompt = null;
                resolve();
            };
        });
        dialog.showModal();
        $('token-input').focus();
    }
    return tokenPrompt;
}

function refuseToken(used) {
    if (used === currentToken())
        setToken('');
    askToken(used ? 'The server does not know this token (or it was revoked). Check it and enter it again.'
                  : 'The server asks for the access token.');
}

// Who the server says the token is (GET /whoami).
export function showIdentity(who) {
    const role = setRole(who.role);
    for (const name of ROLES)
        document.body.classList.toggle(`role-${name}`, name === role);
    $('signed-in').textContent = `Signed in as ${who.name} (${role})`;
    $('signed-in').hidden = false;
    emit('role', role);
}

export function wireTokens() {
    takeTokenFromAddress();
    useTokenDialog({ask: askToken, refuse: refuseToken});
    // Nothing works without a token: the dialog stays until one is entered.
    $('token-dialog').addEventListener('cancel', (event) => event.preventDefault());
    $('token-dialog').addEventListener('close', () => {
        if (tokenPrompt)
            $('token-dialog').showModal();
    });
}
